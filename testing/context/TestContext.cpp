#include "TestContext.h"

#include "ClockSync.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "StandInCameraBackend.h"
#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QCoroTask>

namespace glimmora::testing {

TestContext::TestContext(AppContext::Parts parts, QSize cameraSize)
{
    if (!server_.listen())
        qFatal("the test server cannot listen");
    if (!parts.time)
        parts.time = std::make_unique<FakeTimeSource>();
    time_ = dynamic_cast<FakeTimeSource*>(parts.time.get());
    if (!time_)
        qFatal("a test context runs on fake time");
    if (!parts.credentials)
        parts.credentials = makeMemoryBackend();
    if (!parts.screenAwake) {
        auto awake = std::make_unique<FakeScreenAwake>();
        screenAwake_ = awake.get();
        parts.screenAwake = std::move(awake);
    }
    if (!parts.camera) {
        parts.camera = [this, cameraSize]() -> std::unique_ptr<CameraBackend> {
            auto backend = std::make_unique<StandInCameraBackend>(cameraSize);
            standIn_ = backend.get();
            return backend;
        };
    }
    if (!parts.settingsFile)
        parts.settingsFile = settingsFile();
    if (!parts.outboxFolder)
        parts.outboxFolder = settingsDir_.filePath(QStringLiteral("outbox"));
    context_ = std::make_unique<AppContext>(std::move(parts));
    context_->instance().setBaseUrl(server_.baseUrl());
    // A held answer must not outlive a test by the client's own time-out.
    context_->client().setTimeoutMs(10000);
}

TestContext::~TestContext()
{
    server_.releaseHeld();
    if (standIn_)
        standIn_->releaseHeld();
    // The screens are gone by now; the services go with the context.
    context_.reset();
}

AppContext::Parts TestContext::timeAt(double uptimeMs, qint64 wallClockMs)
{
    AppContext::Parts parts;
    parts.time = std::make_unique<FakeTimeSource>(uptimeMs, wallClockMs);
    return parts;
}

AppContext::Parts TestContext::isolatedParts()
{
    AppContext::Parts parts;
    parts.time = std::make_unique<FakeTimeSource>();
    parts.credentials = makeMemoryBackend();
    parts.screenAwake = std::make_unique<FakeScreenAwake>();
    parts.camera = [] { return std::make_unique<StandInCameraBackend>(QSize(400, 300)); };
    parts.settingsFile = settingsDir_.filePath(QStringLiteral("app.conf"));
    parts.outboxFolder = settingsDir_.filePath(QStringLiteral("app-outbox"));
    return parts;
}

void TestContext::settle()
{
    server_.on(QString::fromLatin1(Endpoints::health), answer({}));
    QCoro::waitFor(context_->client().get(QString::fromLatin1(Endpoints::health)));
}

ScriptedResponse TestContext::answer(QJsonObject o, int status)
{
    o.insert(QStringLiteral("now_ms"), serverNowMs);
    return ScriptedResponse::json(o, status);
}

} // namespace glimmora::testing
