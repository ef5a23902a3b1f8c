#include "GlimmoraApp.h"

#include "GalleryLink.h"
#include "IconTable.h"
#include "InstanceConfig.h"
#include "NotificationCenter.h"
#include "SingleInstance.h"
#include "StartupGate.h"
#include "TokenStore.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace glimmora {

GlimmoraApp::GlimmoraApp(AppContext::Parts parts)
    : context_(std::make_unique<AppContext>(std::move(parts))), instance_(context_->instance())
{
}

GlimmoraApp::~GlimmoraApp()
{
    // Screens first: none of them may save a token after the last flush.
    engine_.reset();
    flushTokensBeforeExit();
}

QObject* GlimmoraApp::instanceObject() const
{
    return &instance_;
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
    engine_->rootContext()->setContextProperty(QStringLiteral("glimmoraApp"), this);
    engine_->load(QUrl(QStringLiteral("qrc:/Glimmora/App/Main.qml")));
    return !engine_->rootObjects().isEmpty();
}

int GlimmoraApp::run(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Glimmora"));
    QGuiApplication::setApplicationName(QStringLiteral("Glimmora"));
    QGuiApplication::setDesktopFileName(QStringLiteral("glimmora"));

    // The first argument is a URL the desktop opened with the app.
    const QStringList args = QGuiApplication::arguments();
    const QString openedUrl = args.size() > 1 ? args.at(1) : QString();

    SingleInstance single;
    if (single.forwardToRunning(openedUrl))
        return 0;
    single.listen();

    QQuickStyle::setStyle(QStringLiteral("Basic"));
    IconTable::fontFamily();

    GlimmoraApp glimmora;
    // Role screens read their tokens when created; RootView holds them
    // back until this finished.
    glimmora.loadTokens();

    const bool reportFirstFrame = qEnvironmentVariableIntValue("GLIMMORA_REPORT_FIRST_FRAME") == 1;
    if (!glimmora.createWindow())
        return 1;
    if (reportFirstFrame) {
        // Startup benchmark: the first frame of the chooser is on screen.
        if (auto* window = qobject_cast<QQuickWindow*>(glimmora.engine()->rootObjects().constFirst())) {
            QObject::connect(window, &QQuickWindow::frameSwapped, &app, [] {
                std::fputs("glimmora: first frame\n", stdout);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            }, Qt::QueuedConnection);
        }
    }

    const bool reportLinks = qEnvironmentVariableIntValue("GLIMMORA_REPORT_LINKS") == 1;
    if (reportLinks) {
        // Process tests: show which gallery a link opened.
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
    // A token saved or "Alle Tokens löschen" just before quitting still
    // reaches the keyring; a keyring that does not answer doesn't hold the
    // exit for long. The state is shared with the coroutine, which may
    // outlive this call on a time-out.
    struct State {
        QEventLoop loop;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    auto flush = [](TokenStore& tokens, std::shared_ptr<State> st) -> QCoro::Task<> {
        co_await tokens.flushed();
        st->done = true;
        st->loop.quit();
    };
    QCoro::Task<> task = flush(context_->tokens(), state);
    if (!state->done) {
        QTimer::singleShot(3000, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
}

} // namespace glimmora
