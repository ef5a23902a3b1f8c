#pragma once

#include "AppContext.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <memory>

class QQmlApplicationEngine;

namespace glimmora {

class InstanceConfig;
class SingleInstance;

// The program's entry: one window with the role chooser, the app context
// (every service of the run, owned here), the token store read at start,
// and links opened with the app (first command-line argument, or handed
// over by a later instance) turned into "zvOpenGallery".
//
// The window gets the context and the start role as its required
// properties when it is created; no context property reaches the QML.
class GlimmoraApp : public QObject {
    Q_OBJECT
public:
    // The command line: "--kiosk robot" or "--kiosk display" (also
    // "--kiosk=…") opens that role at start, for a kiosk started on boot;
    // the first other argument is a link opened with the app.
    struct StartOptions {
        QString kioskRole;
        QString openedUrl;
        // Set when the arguments cannot be followed; the program exits.
        QString error;
    };
    static StartOptions parseArguments(const QStringList& arguments);

    // Parts left empty are the machine's own (settings, camera; run() picks
    // the credential store: the keyring, or a private file on a kiosk).
    explicit GlimmoraApp(AppContext::Parts parts = {}, QString startRole = {});
    // Pending token writes reach their store before the context goes.
    ~GlimmoraApp() override;

    // main(): builds the application, forwards to a running instance or
    // shows the window, and runs the event loop.
    static int run(int argc, char** argv);

    // The open-URL handler: the link's gallery token, if any, is posted as
    // "zvOpenGallery"; anything else is dropped without a word.
    void openUrl(const QString& absoluteUrl);

    AppContext& context() const { return *context_; }
    InstanceConfig& instance() const { return instance_; }
    // The role the chooser opens at start ("" = the chooser itself).
    QString startRole() const { return startRole_; }

    // Loads the window. False if the QML could not be loaded.
    bool createWindow();
    QQmlApplicationEngine* engine() const { return engine_.get(); }

private:
    QCoro::Task<> loadTokens();
    void flushTokensBeforeExit();

    QString startRole_;
    // The window's screens hold on to the context: the engine goes first.
    std::unique_ptr<AppContext> context_;
    InstanceConfig& instance_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
};

} // namespace glimmora
