#include "AppContext.h"

#include "CameraBackend.h"
#include "ClockSync.h"
#include "Drafts.h"
#include "InstanceConfig.h"
#include "NotificationCenter.h"
#include "RobotCamera.h"
#include "ScreenAwake.h"
#include "StartupGate.h"
#include "TimeSource.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"

#include <QStandardPaths>

namespace glimmora {

// Declared in the order the services need each other; they go in reverse,
// so nothing outlives what it holds a reference to.
struct AppContext::Impl {
    explicit Impl(Parts& parts)
        : time(parts.time ? std::move(parts.time) : std::unique_ptr<TimeSource>(new SystemTimeSource)),
          instance(parts.settingsFile.value_or(InstanceConfig::userSettingsFile())), clock(*time),
          client(instance, clock, *time),
          tokens(parts.credentials ? std::move(parts.credentials)
                                   : makeKeychainBackend(QLatin1String(TokenStore::service))),
          screenAwake(parts.screenAwake ? std::move(parts.screenAwake)
                                        : std::unique_ptr<ScreenAwake>(new DBusScreenAwake)),
          makeCamera(std::move(parts.camera)), outboxFolder(parts.outboxFolder),
          photoStripper(std::move(parts.photoStripper))
    {
    }

    std::unique_ptr<TimeSource> time;
    // Near the top, so it goes late: almost the last thing the context does
    // is wait for the scanner's camera threads.
    CameraThreads cameraThreads;
    InstanceConfig instance;
    ClockSync clock;
    ZelvoClient client;
    TokenStore tokens;
    std::unique_ptr<ScreenAwake> screenAwake;
    NotificationCenter notifications;
    StartupGate startupGate;
    Drafts drafts;
    std::function<std::unique_ptr<CameraBackend>()> makeCamera;
    std::optional<QString> outboxFolder;
    PhotoStripper photoStripper;
    // Made on first use, after everything above.
    std::unique_ptr<RobotCamera> camera;
    std::unique_ptr<UploadOutbox> outbox;
};

AppContext::AppContext(Parts parts, QObject* parent) : QObject(parent), d(std::make_unique<Impl>(parts)) {}

AppContext::~AppContext()
{
    // Its retries run on the time source and the client: it goes first.
    d->outbox.reset();
    d->camera.reset();
}

TimeSource& AppContext::time() const { return *d->time; }
InstanceConfig& AppContext::instance() const { return d->instance; }
ZelvoClient& AppContext::client() const { return d->client; }
TokenStore& AppContext::tokens() const { return d->tokens; }
ClockSync& AppContext::clock() const { return d->clock; }

RobotCamera& AppContext::camera() const
{
    if (!d->camera)
        d->camera = std::make_unique<RobotCamera>(
            d->makeCamera ? d->makeCamera() : RobotCamera::makeDefaultBackend(*d->time), *d->time);
    return *d->camera;
}

CameraThreads& AppContext::cameraThreads() const { return d->cameraThreads; }
ScreenAwake& AppContext::screenAwake() const { return *d->screenAwake; }
NotificationCenter& AppContext::notifications() const { return d->notifications; }
StartupGate& AppContext::startupGate() const { return d->startupGate; }
Drafts& AppContext::drafts() const { return d->drafts; }
const PhotoStripper& AppContext::photoStripper() const { return d->photoStripper; }

UploadOutbox& AppContext::outbox() const
{
    if (!d->outbox) {
        const QString folder = d->outboxFolder.value_or(
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/outbox"));
        TokenStore& store = d->tokens;
        d->outbox = std::make_unique<UploadOutbox>(
            folder, d->client, *d->time, [&store](TokenKind kind) { return store.load(kind).value_or(QString()); });
        // Entries left from an earlier run were held back while no token
        // could be read; the tokens are in memory by now.
        for (const TokenKind kind : allTokenKinds)
            d->outbox->tokenChanged(kind);
    }
    return *d->outbox;
}

} // namespace glimmora
