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
#include "ZelvoClient.h"

#include <QStandardPaths>

namespace glimmora {

// The services still sit behind their process-wide accessors while the
// screens move over to the context; the context is their only way in for
// every screen written against it.
struct AppContext::Impl {
    Parts parts;
    std::unique_ptr<RobotCamera> ownCamera;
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
        d->ownCamera = std::make_unique<RobotCamera>(d->parts.camera());
        RobotCamera::setShared(d->ownCamera.get());
    }
    return RobotCamera::shared();
}

ScreenAwake& AppContext::screenAwake() const { return ScreenAwake::shared(); }
NotificationCenter& AppContext::notifications() const { return NotificationCenter::shared(); }
StartupGate& AppContext::startupGate() const { return StartupGate::shared(); }

} // namespace glimmora
