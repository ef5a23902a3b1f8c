#include "AppContext.h"

#include "CameraBackend.h"
#include "ClockSync.h"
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

// The services still sit behind their process-wide accessors while the
// screens move over to the context; the context is their only way in for
// every screen written against it.
struct AppContext::Impl {
    Parts parts;
    std::unique_ptr<RobotCamera> ownCamera;
    std::unique_ptr<UploadOutbox> outbox;
};

AppContext::AppContext(Parts parts, QObject* parent) : QObject(parent), d(std::make_unique<Impl>())
{
    d->parts = std::move(parts);
    if (d->parts.time)
        TimeSource::setShared(d->parts.time.get());
    if (d->parts.credentials)
        TokenStore::useBackendForShared(std::move(d->parts.credentials));
    if (d->parts.screenAwake)
        ScreenAwake::setShared(d->parts.screenAwake.get());
    if (d->parts.settingsFile)
        QStandardPaths::setTestModeEnabled(true);
}

AppContext::~AppContext()
{
    // Its retries run on the time source and the client: it goes first.
    d->outbox.reset();
    if (d->ownCamera)
        RobotCamera::setShared(nullptr);
    if (d->parts.screenAwake)
        ScreenAwake::setShared(nullptr);
    if (d->parts.time)
        TimeSource::setShared(nullptr);
}

TimeSource& AppContext::time() const { return TimeSource::shared(); }
InstanceConfig& AppContext::instance() const { return InstanceConfig::shared(); }
ZelvoClient& AppContext::client() const { return ZelvoClient::shared(); }
TokenStore& AppContext::tokens() const { return TokenStore::shared(); }
ClockSync& AppContext::clock() const { return ClockSync::shared(); }

RobotCamera& AppContext::camera() const
{
    if (d->parts.camera && !d->ownCamera) {
        d->ownCamera = std::make_unique<RobotCamera>(d->parts.camera(), time());
        RobotCamera::setShared(d->ownCamera.get());
    }
    return RobotCamera::shared();
}

ScreenAwake& AppContext::screenAwake() const { return ScreenAwake::shared(); }
NotificationCenter& AppContext::notifications() const { return NotificationCenter::shared(); }
StartupGate& AppContext::startupGate() const { return StartupGate::shared(); }

UploadOutbox& AppContext::outbox() const
{
    if (!d->outbox) {
        const QString folder = d->parts.outboxFolder.value_or(
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QStringLiteral("/outbox"));
        TokenStore& store = tokens();
        d->outbox = std::make_unique<UploadOutbox>(
            folder, client(), time(),
            [&store](TokenKind kind) { return store.load(kind).value_or(QString()); });
        // Entries left from an earlier run were held back while no token
        // could be read; the tokens are in memory by now.
        for (const TokenKind kind : allTokenKinds)
            d->outbox->tokenChanged(kind);
    }
    return *d->outbox;
}

} // namespace glimmora
