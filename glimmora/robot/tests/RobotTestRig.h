#pragma once

// What every robot test stands on: a fake clock, the scriptable server as the
// backend, a memory token store and a stand-in camera as the shared camera.
#include "AppContext.h"
#include "ClockSync.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "RobotCamera.h"
#include "StandInCameraBackend.h"
#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace glimmora::testing {

inline constexpr double rigServerNowMs = 1'700'000'000'000.0;

// Once per test program.
inline void prepareRobotTests()
{
    QStandardPaths::setTestModeEnabled(true);
    TokenStore::useBackendForShared(makeMemoryBackend());
    // A held answer must not outlive a test by the client's own time-out.
    ZelvoClient::shared().setTimeoutMs(10000);
}

// The app's services for one test, made in init() and dropped in
// cleanup(): the kiosk's outbox gets a folder of its own, so a photo that
// one test leaves waiting is neither sent in the next test nor kept for the
// next run, and it runs on the fake time of the test's rig.
class PerTestContext {
public:
    void begin()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        AppContext::Parts parts;
        parts.outboxFolder = dir_->filePath(QStringLiteral("outbox"));
        context_ = std::make_unique<AppContext>(std::move(parts));
    }
    void end()
    {
        context_.reset();
        dir_.reset();
    }
    AppContext& get() { return *context_; }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<AppContext> context_;
};

inline PerTestContext& perTestContext()
{
    static PerTestContext context;
    return context;
}

struct RobotRig {
    FakeTimeSource time;
    FakeTimeSource::Scope scope{time};
    FakeHttpServer server;
    StandInCameraBackend* standIn = nullptr;
    std::unique_ptr<RobotCamera> camera;

    explicit RobotRig(QSize cameraSize = QSize(400, 300))
    {
        ClockSync::shared().reset();
        if (!server.listen())
            qFatal("the test server cannot listen");
        InstanceConfig::shared().setBaseUrl(server.baseUrl());
        auto backend = std::make_unique<StandInCameraBackend>(cameraSize);
        standIn = backend.get();
        camera = std::make_unique<RobotCamera>(std::move(backend));
        RobotCamera::setShared(camera.get());
    }
    ~RobotRig()
    {
        server.releaseHeld();
        standIn->releaseHeld();
        RobotCamera::setShared(nullptr);
        camera.reset();
        TokenStore::shared().clearAll();
    }

    // Starts the camera session and waits until it runs.
    void startCamera()
    {
        camera->startSession();
        QCoro::waitFor(camera->settled());
    }

    // A server answer carrying the server clock.
    static ScriptedResponse answer(QJsonObject o, int status = 200)
    {
        o.insert(QStringLiteral("now_ms"), rigServerNowMs);
        return ScriptedResponse::json(o, status);
    }
};

// The parts of a multipart body: name -> content (the photo under "photo").
inline QMap<QString, QByteArray> multipartParts(const RecordedRequest& request)
{
    QMap<QString, QByteArray> parts;
    const QByteArray type = request.header("content-type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return parts;
    const QByteArray boundary = "--" + type.mid(at + 9);
    qsizetype pos = request.body.indexOf(boundary);
    while (pos >= 0) {
        const qsizetype start = pos + boundary.size();
        if (request.body.mid(start, 2) == "--")
            break;
        const qsizetype next = request.body.indexOf("\r\n" + boundary, start);
        if (next < 0)
            break;
        const QByteArray part = request.body.mid(start + 2, next - start - 2);
        const qsizetype headerEnd = part.indexOf("\r\n\r\n");
        const QByteArray headers = part.left(headerEnd);
        const int nameAt = headers.indexOf("name=\"");
        const QByteArray name = headers.mid(nameAt + 6, headers.indexOf('"', nameAt + 6) - nameAt - 6);
        parts.insert(QString::fromUtf8(name), part.mid(headerEnd + 4));
        pos = next + 2;
    }
    return parts;
}

inline QImage decodeJpeg(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    return reader.read();
}

// The JPEG holds a marker segment of this type (0xE1 = APP1: EXIF, XMP).
inline bool hasSegment(const QByteArray& jpeg, uchar marker)
{
    qsizetype i = 2;
    while (i + 4 <= jpeg.size() && uchar(jpeg[i]) == 0xff) {
        const uchar m = uchar(jpeg[i + 1]);
        if (m == marker)
            return true;
        if (m == 0xda)
            return false; // scan data follows
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        i += 2 + length;
    }
    return false;
}

} // namespace glimmora::testing
