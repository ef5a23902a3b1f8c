#include "RobotCamera.h"

#include "QtCameraBackend.h"
#include "StandInCameraBackend.h"
#include "TimeSource.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QThread>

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

// Callers await the camera on the main thread and continue there, whichever
// thread finished the work.
void resumeOnMainThread(std::function<void()> resume)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(resume), Qt::QueuedConnection);
}

} // namespace

// One capture request. Written on the camera's thread, then handed to the
// main thread, where the waiting coroutine resumes.
struct RobotCamera::Pending {
    std::coroutine_handle<> handle;
    std::optional<CameraPhoto> photo;
    std::exception_ptr error;

    static void finish(const std::shared_ptr<Pending>& self)
    {
        resumeOnMainThread([self] { self->handle.resume(); });
    }
    static void succeed(const std::shared_ptr<Pending>& self, CameraPhoto photo)
    {
        self->photo = std::move(photo);
        finish(self);
    }
    template<typename Error>
    static void fail(const std::shared_ptr<Pending>& self, Error error)
    {
        self->error = std::make_exception_ptr(std::move(error));
        finish(self);
    }
};

// Lives on the camera's thread; the only code that touches the back end.
class RobotCamera::Worker : public QObject {
public:
    Worker(std::unique_ptr<CameraBackend> backend, RobotCamera& camera)
        : backend_(std::move(backend))
    {
        connect(backend_.get(), &CameraBackend::shotReady, this,
                [this](const CameraShot& shot) { onShot(shot); });
        connect(backend_.get(), &CameraBackend::shotFailed, this,
                [this](const QString& text) { onFailed(text); });
        connect(backend_.get(), &CameraBackend::previewFrame, this, [&camera](const QImage& frame) {
            {
                std::lock_guard lock(camera.frameMutex_);
                camera.frame_ = frame;
            }
            emit camera.previewFrameChanged();
        });
    }

    void startSession()
    {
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
        if (backend_ && backend_->isRunning())
            backend_->stop();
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
};

class RobotCamera::Awaiter {
public:
    explicit Awaiter(RobotCamera& camera) : camera_(camera), request_(std::make_shared<Pending>()) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        request_->handle = handle;
        camera_.queue([worker = camera_.worker_, request = request_] { worker->capture(request); });
    }
    CameraPhoto await_resume()
    {
        if (request_->error)
            std::rethrow_exception(request_->error);
        return std::move(*request_->photo);
    }

private:
    RobotCamera& camera_;
    std::shared_ptr<Pending> request_;
};

RobotCamera::RobotCamera(std::unique_ptr<CameraBackend> backend, QObject* parent)
    : QObject(parent), thread_(new QThread)
{
    thread_->setObjectName(QStringLiteral("quorvel.zelvo.robotcam"));
    backend->moveToThread(thread_);
    worker_ = new Worker(std::move(backend), *this);
    worker_->moveToThread(thread_);
    thread_->start();
}

RobotCamera::~RobotCamera()
{
    QMetaObject::invokeMethod(worker_, [worker = worker_] { worker->shutdown(); },
                              Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete worker_;
    delete thread_;
}

std::unique_ptr<CameraBackend> RobotCamera::makeDefaultBackend(TimeSource& time)
{
    const QByteArray choice = qgetenv("GLIMMORA_CAMERA");
    if (choice == "standin")
        return StandInCameraBackend::fromEnvironment();
    if (choice == "qt")
        return std::make_unique<QtCameraBackend>(time);
    // A machine without a camera (a desktop, CI) still gets real pictures.
    return std::make_unique<FallbackCameraBackend>(std::make_unique<QtCameraBackend>(time),
                                                   StandInCameraBackend::fromEnvironment());
}

void RobotCamera::queue(std::function<void()> work)
{
    QMetaObject::invokeMethod(worker_, std::move(work), Qt::QueuedConnection);
}

QCoro::Task<CameraPhoto> RobotCamera::capturePhoto()
{
    co_return co_await Awaiter(*this);
}

void RobotCamera::startSession()
{
    queue([worker = worker_] { worker->startSession(); });
}

void RobotCamera::stopSession()
{
    queue([worker = worker_] { worker->stopSession(); });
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
