#include "GlimmoraApp.h"

#include "GalleryLink.h"
#include "IconTable.h"
#include "InstanceConfig.h"
#include "NotificationCenter.h"
#include "PlatformTexts.h"
#include "QuitOnSignals.h"
#include "RootView.h"
#include "SingleInstance.h"
#include "StartupGate.h"
#include "TokenStore.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace glimmora {

namespace {

AppContext::Parts appParts()
{
    AppContext::Parts parts;
    // A kiosk has nobody to answer a keyring prompt: without an unlocked
    // Secret Service the tokens go to a file only this user can read.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/credentials");
    parts.credentials = chooseCredentialBackend(QLatin1String(TokenStore::service), folder, secretServiceUnlocked());
    return parts;
}

} // namespace

GlimmoraApp::GlimmoraApp(AppContext::Parts parts, QString startRole)
    : startRole_(std::move(startRole)), context_(std::make_unique<AppContext>(std::move(parts))),
      instance_(context_->instance())
{
}

GlimmoraApp::StartOptions GlimmoraApp::parseArguments(const QStringList& arguments)
{
    StartOptions options;
    const QString flag = QStringLiteral("--kiosk");
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        std::optional<QString> role;
        if (argument == flag)
            role = i + 1 < arguments.size() ? arguments.at(++i) : QString();
        else if (argument.startsWith(flag + QLatin1Char('=')))
            role = argument.mid(flag.size() + 1);
        if (role) {
            // Only the two kiosks run unattended; the other roles need a
            // person, who starts at the chooser.
            if (*role != QLatin1String("robot") && *role != QLatin1String("display")) {
                options.error = QStringLiteral("--kiosk takes robot or display");
                return options;
            }
            options.kioskRole = *role;
        } else if (options.openedUrl.isEmpty()) {
            options.openedUrl = argument;
        }
    }
    return options;
}

GlimmoraApp::~GlimmoraApp()
{
    // Screens first: none of them may save a token after the last flush.
    engine_.reset();
    flushTokensBeforeExit();
}

void GlimmoraApp::openUrl(const QString& absoluteUrl)
{
    if (const auto token = galleryTokenFromLink(absoluteUrl))
        context_->notifications().post(QString::fromLatin1(NotificationCenter::openGallery), *token);
}

QCoro::Task<> GlimmoraApp::loadTokens()
{
    // The context lives as long as the app object, which outlives the run.
    AppContext& context = *context_;
    context.startupGate().setOpen(false);
    co_await context.tokens().loadAll();
    context.startupGate().setOpen(true);
}

bool GlimmoraApp::createWindow()
{
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/"));
    // Handed to the window as it is created: nothing in the engine's
    // context for a page to reach past its own `context`.
    engine_->setInitialProperties(
        {{QStringLiteral("context"), QVariant::fromValue(context_.get())}, {QStringLiteral("startRole"), startRole_}});
    engine_->load(QUrl(QStringLiteral("qrc:/Glimmora/App/Main.qml")));
    return !engine_->rootObjects().isEmpty();
}

int GlimmoraApp::run(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Glimmora"));
    QGuiApplication::setApplicationName(QStringLiteral("Glimmora"));
    QGuiApplication::setDesktopFileName(QStringLiteral("glimmora"));

    const StartOptions options = parseArguments(QGuiApplication::arguments());
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "glimmora: %s\n", qPrintable(options.error));
        return 2;
    }
    // A URL the desktop opened with the app.
    const QString& openedUrl = options.openedUrl;
    installGermanPlatformTexts(app);
    // systemd stops a kiosk with SIGTERM: out through the normal exit, which
    // writes pending tokens.
    QuitOnSignals quitOnSignals;

    SingleInstance single(SingleInstance::serverNameFor(qEnvironmentVariable("GLIMMORA_INSTANCE")));
    if (single.forwardToRunning(openedUrl)) {
        // Said, not silent: whoever started it sees why no window came. A
        // kiosk that could not take the screen is a failed start.
        std::fprintf(stderr, "%s\n", SingleInstance::alreadyRunningText);
        return options.kioskRole.isEmpty() ? 0 : 1;
    }
    single.listen();

    QQuickStyle::setStyle(QStringLiteral("Basic"));
    IconTable::fontFamily();

    GlimmoraApp glimmora(appParts(), options.kioskRole);
    // Role screens read their tokens when created; RootView holds them
    // back until this finished.
    glimmora.loadTokens();

    const bool reportFirstFrame = qEnvironmentVariableIntValue("GLIMMORA_REPORT_FIRST_FRAME") == 1;
    if (!glimmora.createWindow())
        return 1;
    if (reportFirstFrame) {
        // Startup benchmark: the first frame of the chooser is on screen.
        if (auto* window = qobject_cast<QQuickWindow*>(glimmora.engine()->rootObjects().constFirst())) {
            QObject::connect(
                window, &QQuickWindow::frameSwapped, &app,
                [] {
                    std::fputs("glimmora: first frame\n", stdout);
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
        }
    }

    const bool reportLinks = qEnvironmentVariableIntValue("GLIMMORA_REPORT_LINKS") == 1;
    if (reportLinks) {
        // Process tests: show which screen opens over the chooser.
        if (auto* chooser =
                glimmora.engine()->rootObjects().constFirst()->findChild<RootView*>(QStringLiteral("rootView"))) {
            auto report = [chooser] {
                std::fprintf(stdout, "glimmora: screen %s\n", qPrintable(chooser->screenUrl().toString()));
                std::fflush(stdout);
            };
            QObject::connect(chooser, &RootView::screenChanged, &app, report);
        }
        // And which gallery a link opened.
        QObject::connect(&glimmora.context().notifications(), &NotificationCenter::posted, &app,
                         [](const QString& name, const QVariant& object) {
                             std::fprintf(stdout, "glimmora: %s %s\n", qPrintable(name),
                                          object.toString().toUtf8().constData());
                             std::fflush(stdout);
                         });
    }
    QObject::connect(&single, &SingleInstance::urlReceived, &glimmora, [&glimmora](const QString& url) {
        if (auto* window = qobject_cast<QWindow*>(glimmora.engine()->rootObjects().value(0))) {
            window->show();
            window->raise();
            window->requestActivate();
        }
        glimmora.openUrl(url);
    });
    if (!openedUrl.isEmpty())
        glimmora.openUrl(openedUrl);
    if (reportLinks) {
        std::fputs(single.isListening() ? "glimmora: ready\n" : "glimmora: ready, not listening\n", stdout);
        std::fflush(stdout);
    }

    // Leaving run() destroys the app object, which flushes the tokens.
    return app.exec();
}

void GlimmoraApp::flushTokensBeforeExit()
{
    // A token saved or "Alle Tokens löschen" just before quitting (also by
    // SIGTERM from systemd) still reaches the store; one that does not
    // answer doesn't hold the exit for long.
    context_->tokens().waitForWrites(3000);
}

} // namespace glimmora
