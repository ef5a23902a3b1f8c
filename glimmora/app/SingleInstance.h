#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

namespace glimmora {

// One Glimmora per user: the first instance listens on a local socket; a
// later one hands its opened URL over and exits, and the first instance's
// window reacts to the link.
//
// Wire format: the URL in UTF-8 followed by "\n" (an empty line when the
// second instance was started without a URL).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // "glimmora-<uid>": one socket per user, readable only by that user.
    static QString defaultServerName();
    // "glimmora-<uid>-<instance>" for a named instance of that user (tests
    // and benchmarks run their own with GLIMMORA_INSTANCE beside the
    // user's); the default name for an empty or unusable one.
    static QString serverNameFor(const QString& instance);
    // What a second start says on stderr before it exits.
    static constexpr const char* alreadyRunningText = "Glimmora läuft bereits – das Fenster wird nach vorn geholt.";

    explicit SingleInstance(QString serverName = defaultServerName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // If another instance listens, sends it the URL and returns true (the
    // caller should exit). Blocks for at most timeoutMs; only used at start,
    // before any window exists.
    bool forwardToRunning(const QString& url, int timeoutMs = 1000);
    // Becomes the running instance. A stale socket left by a crashed
    // instance is removed first. False if listening failed.
    bool listen();
    bool isListening() const;
    QString serverName() const { return serverName_; }

signals:
    // A URL handed over by a later instance (may be empty: "just show").
    void urlReceived(const QString& url);

private:
    void acceptConnections();

    QString serverName_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace glimmora
