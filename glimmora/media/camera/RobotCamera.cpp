#include "RobotCamera.h"

#include "QtCameraBackend.h"
#include "StandInCameraBackend.h"
#include "TimeSource.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <atomic>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>

namespace glimmora {

QImage orientedUpright(QImage image, QImageIOHandler::Transformations orientation)
{
    using T = QImageIOHandler;
    if (orientation == T::TransformationNone || image.isNull())
        return image;
    // Mirror first, then turn: the order in which EXIF orientations compose.
    const bool horizontal = orientation & T::TransformationMirror;
    const bool vertical = orientation & T::TransformationFlip;
    if (horizontal || vertical)
        image = std::move(image).mirrored(horizontal, vertical);
    if (orientation & T::TransformationRotate90)
        image = image.transformed(QTransform().rotate(90));
    return image;
}

std::optional<CameraPhoto> photoFromShot(const CameraShot& shot)
{
    if (!shot.encoded.isEmpty()) {
        QBuffer buffer;
        buffer.setData(shot.encoded);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // Keep the stored grid: crop rectangles refer to it.
        reader.setAutoTransform(false);
        QImage image = reader.read();
        if (image.isNull())
            return std::nullopt;
        return CameraPhoto{std::move(image), reader.transformation()};
    }
    if (shot.image.isNull())
        return std::nullopt;
    return CameraPhoto{shot.image, shot.orientation};
}

namespace {

// For the stand's operator: what the camera did by itself. Never a photo or
// anything about the people in it.
Q_LOGGING_CATEGORY(lcCamera, "glimmora.camera")

// Callers await the camera on the main thread and continue there, whichever
// thread finished the work.
void resumeOnMainThread(std::function<void()> resume)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(resume), Qt::QueuedConnection);
}

} // namespace

// One capture request. Written on the camera's thread, then handed to the
// main thread, where the waiting coroutine resumes.
// The camera's answer and the time-out race for it: whichever claims the
// request first answers it, the other finds it taken.
struct RobotCamera::Pending {
    std::coroutine_handle<> handle;
    std::optional<CameraPhoto> photo;
    std::exception_ptr error;
    std::atomic<bool> claimed{false};

    static bool claim(const std::shared_ptr<Pending>& self) { return !self->claimed.exchange(true); }
    static void finish(const std::shared_ptr<Pending>& self)
    {
        resumeOnMainThread([self] { self->handle.resume(); });
    }
    static void succeed(const std::shared_ptr<Pending>& self, CameraPhoto photo)
    {
        if (!claim(self))
            return;
        self->photo = std::move(photo);
        finish(self);
    }
    template <typename Error>
    static bool fail(const std::shared_ptr<Pending>& self, Error error)
    {
        if (!claim(self))
            return false;
        self->error = std::make_exception_ptr(std::move(error));
        finish(self);
        return true;
    }
};

// Lives on the camera's thread; the only code that touches the back end.
class RobotCamera::Worker : public QObject {
public:
    Worker(std::unique_ptr<CameraBackend> backend, RobotCamera& camera) : backend_(std::move(backend))
    {
        connect(backend_.get(), &CameraBackend::shotReady, this, [this](const CameraShot& shot) { onShot(shot); });
        connect(backend_.get(), &CameraBackend::shotFailed, this, [this](const QString& text) { onFailed(text); });
        connect(backend_.get(), &CameraBackend::previewFrame, this, [&camera](const QImage& frame) {
            {
                std::lock_guard lock(camera.frameMutex_);
                camera.frame_ = frame;
            }
            emit camera.previewFrameChanged();
        });
        connect(backend_.get(), &CameraBackend::inputsChanged, this, [this] { onInputsChanged(); });
    }

    void startSession()
    {
        wanted_ = true;
        if (!backend_)
            return;
        // A camera that could not be opened is looked for again next time.
        if (!backend_->hasInput() && !backend_->configure())
            return;
        if (!backend_->isRunning())
            backend_->start();
    }

    void stopSession()
    {
        wanted_ = false;
        if (backend_ && backend_->isRunning())
            backend_->stop();
    }

    // The preview went silent: the camera is let go and opened afresh. A
    // capture sent to the hung session would never be answered.
    void restartSession(int silentMs)
    {
        if (!backend_ || !wanted_)
            return;
        if (!backend_->hasInput()) {
            // No camera yet: look again, quietly; hot-plug reports may not
            // come on every system.
            if (backend_->configure()) {
                qCInfo(lcCamera, "camera found; starting the session");
                backend_->start();
            }
            return;
        }
        qCWarning(lcCamera, "no preview picture for %d ms: restarting the camera session", silentMs);
        if (auto request = std::exchange(pending_, nullptr))
            Pending::fail(request, CameraError::notReady());
        backend_->release();
        if (backend_->configure())
            backend_->start();
        else
            qCWarning(lcCamera, "the camera is gone; waiting for one to appear");
    }

    // A capture answered by the time-out: the next one may go ahead.
    void abandon(const std::shared_ptr<Pending>& request)
    {
        if (pending_ == request)
            pending_ = nullptr;
    }

    void capture(const std::shared_ptr<Pending>& request)
    {
        // A second request while one is pending fails; the first one is
        // answered as usual.
        if (!backend_ || !backend_->isRunning() || pending_) {
            Pending::fail(request, CameraError::notReady());
            return;
        }
        pending_ = request;
        backend_->capture();
    }

    void shutdown()
    {
        if (auto request = std::exchange(pending_, nullptr))
            Pending::fail(request, CameraError::notReady());
        backend_.reset();
    }

    CameraBackend* backend() const { return backend_.get(); }

private:
    void onInputsChanged()
    {
        if (!backend_ || !wanted_ || backend_->hasInput())
            return;
        if (backend_->configure()) {
            qCInfo(lcCamera, "camera plugged in; starting the session");
            backend_->start();
        }
    }

    void onShot(const CameraShot& shot)
    {
        auto request = std::exchange(pending_, nullptr);
        if (!request)
            return; // nobody asked: ignored
        if (auto photo = photoFromShot(shot))
            Pending::succeed(request, std::move(*photo));
        else
            Pending::fail(request, CameraError::notReady());
    }

    void onFailed(const QString& text)
    {
        if (auto request = std::exchange(pending_, nullptr))
            Pending::fail(request, CaptureFailure(text));
    }

    std::unique_ptr<CameraBackend> backend_;
    std::shared_ptr<Pending> pending_;
    bool wanted_ = false;
};

class RobotCamera::Awaiter {
public:
    explicit Awaiter(RobotCamera& camera) : camera_(camera), request_(std::make_shared<Pending>()) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        request_->handle = handle;
        // A camera that hangs must not hold the shutter for ever.
        timeout_ = camera_.time_.createTicker(&camera_);
        QObject::connect(timeout_, &Ticker::timeout, timeout_,
                         [worker = camera_.worker_, camera = &camera_, request = request_] {
                             if (!Pending::fail(request, CameraError::notReady()))
                                 return;
                             qCWarning(lcCamera, "a capture got no answer within %d ms; reported as not ready",
                                       camera->options_.captureTimeoutMs);
                             camera->queue([worker, request] { worker->abandon(request); });
                         });
        timeout_->startOnce(camera_.options_.captureTimeoutMs);
        camera_.queue([worker = camera_.worker_, request = request_] { worker->capture(request); });
    }
    CameraPhoto await_resume()
    {
        if (timeout_)
            timeout_->deleteLater();
        if (request_->error)
            std::rethrow_exception(request_->error);
        return std::move(*request_->photo);
    }

private:
    RobotCamera& camera_;
    std::shared_ptr<Pending> request_;
    QPointer<Ticker> timeout_;
};

RobotCamera::RobotCamera(std::unique_ptr<CameraBackend> backend, TimeSource& time, Options options, QObject* parent)
    : QObject(parent), time_(time), options_(options), streams_(backend->streamsPreview()), thread_(new QThread)
{
    thread_->setObjectName(QStringLiteral("quorvel.zelvo.robotcam"));
    backend->moveToThread(thread_);
    worker_ = new Worker(std::move(backend), *this);
    worker_->moveToThread(thread_);
    thread_->start();
    // Emitted on the camera's thread, received here: the watchdog sees the
    // picture when the screen could.
    connect(this, &RobotCamera::previewFrameChanged, this, [this] { lastLifeMs_ = time_.uptimeMs(); });
}

RobotCamera::RobotCamera(std::unique_ptr<CameraBackend> backend, TimeSource& time, QObject* parent)
    : RobotCamera(std::move(backend), time, Options{}, parent)
{
}

RobotCamera::~RobotCamera()
{
    QMetaObject::invokeMethod(
        worker_, [worker = worker_] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete worker_;
    delete thread_;
}

std::unique_ptr<CameraBackend> RobotCamera::makeDefaultBackend(TimeSource& time)
{
    // The stand-in only when asked for by name: a kiosk whose camera is
    // missing or late must say so ("Kamera nicht bereit."), never send the
    // test pattern as a visitor's photo.
    if (qgetenv("GLIMMORA_CAMERA") == "standin")
        return StandInCameraBackend::fromEnvironment();
    return std::make_unique<QtCameraBackend>(time);
}

void RobotCamera::queue(std::function<void()> work)
{
    QMetaObject::invokeMethod(worker_, std::move(work), Qt::QueuedConnection);
}

QCoro::Task<CameraPhoto> RobotCamera::capturePhoto() { co_return co_await Awaiter(*this); }

void RobotCamera::startSession()
{
    wanted_ = true;
    lastLifeMs_ = time_.uptimeMs();
    if (streams_) {
        if (!watchdog_) {
            watchdog_ = time_.createTicker(this);
            connect(watchdog_, &Ticker::timeout, this, &RobotCamera::checkPreview);
        }
        if (!watchdog_->isActive())
            watchdog_->start(1000);
    }
    queue([worker = worker_] { worker->startSession(); });
}

void RobotCamera::stopSession()
{
    wanted_ = false;
    if (watchdog_)
        watchdog_->stop();
    queue([worker = worker_] { worker->stopSession(); });
}

void RobotCamera::checkPreview()
{
    const double now = time_.uptimeMs();
    const double silent = now - lastLifeMs_;
    if (!wanted_ || silent < options_.watchdogMs)
        return;
    // The restart gets its own time to bring the first picture.
    lastLifeMs_ = now;
    ++watchdogRestarts_;
    queue([worker = worker_, ms = int(silent)] { worker->restartSession(ms); });
}

QCoro::Task<> RobotCamera::settled()
{
    struct Settled {
        RobotCamera& camera;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            camera.queue([handle] { resumeOnMainThread([handle] { handle.resume(); }); });
        }
        void await_resume() const noexcept {}
    };
    co_await Settled{*this};
}

QImage RobotCamera::previewFrame() const
{
    std::lock_guard lock(frameMutex_);
    return frame_;
}

} // namespace glimmora
