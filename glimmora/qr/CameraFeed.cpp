#include "CameraFeed.h"

#include "CameraThreads.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <utility>

namespace glimmora {

// The newest frame for the screen, and whether the screen has been told.
struct PreviewMailbox {
    QMutex mutex;
    QVideoFrame frame;
    bool announced = false;

    // True when the screen must be told about this frame.
    bool put(const QVideoFrame& next)
    {
        QMutexLocker lock(&mutex);
        frame = next;
        return !std::exchange(announced, true);
    }
    QVideoFrame take()
    {
        QMutexLocker lock(&mutex);
        announced = false;
        return std::exchange(frame, QVideoFrame());
    }
};

// Owns the capture session; created on the main thread, then moved to the
// camera thread, where every one of its slots runs.
class CameraWorker : public QObject {
    Q_OBJECT
public:
    CameraWorker(QrFrameDecoder::FrameTap frameTap, std::shared_ptr<PreviewMailbox> mailbox)
        : frameTap_(std::move(frameTap)), mailbox_(std::move(mailbox))
    {
    }

    void open()
    {
        // The sink first: frames reach it from whatever thread the backend
        // delivers on, and a test can feed it without a camera.
        sink_ = new QVideoSink(this);
        connect(sink_, &QVideoSink::videoFrameChanged, this, &CameraWorker::takeFrame, Qt::DirectConnection);
        emit sinkCreated(sink_);

        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull()) {
            emit unavailable();
            return;
        }
        camera_ = new QCamera(device, this);
        if (camera_->error() != QCamera::NoError) {
            closeCamera();
            emit unavailable();
            return;
        }
        session_ = new QMediaCaptureSession(this);
        session_->setCamera(camera_);
        session_->setVideoSink(sink_);
        // Closed from the event loop, not inside the camera's own signal.
        connect(camera_, &QCamera::errorOccurred, this, [this] {
            emit unavailable();
            QMetaObject::invokeMethod(this, &CameraWorker::closeCamera, Qt::QueuedConnection);
        });
        connect(camera_, &QCamera::activeChanged, this, [this](bool active) {
            if (active)
                emit running();
        });
        camera_->start();
    }

    void closeAndQuit()
    {
        closeCamera();
        delete std::exchange(sink_, nullptr);
        QThread::currentThread()->quit();
    }

signals:
    void sinkCreated(QVideoSink* sink);
    void running();
    void unavailable();
    void previewFrameReady();

private:
    void takeFrame(const QVideoFrame& frame)
    {
        if (!frame.isValid())
            return;
        frameTap_(frame);
        if (mailbox_->put(frame))
            emit previewFrameReady();
    }

    void closeCamera()
    {
        if (camera_)
            camera_->stop();
        delete std::exchange(session_, nullptr);
        delete std::exchange(camera_, nullptr);
    }

    QrFrameDecoder::FrameTap frameTap_;
    std::shared_ptr<PreviewMailbox> mailbox_;
    QCamera* camera_ = nullptr;
    QMediaCaptureSession* session_ = nullptr;
    QVideoSink* sink_ = nullptr;
};

CameraFeed::CameraFeed(CameraThreads& threads, QrFrameDecoder::FrameTap frameTap, QObject* parent)
    : QObject(parent), threads_(threads), frameTap_(std::move(frameTap)), mailbox_(std::make_shared<PreviewMailbox>())
{
}

CameraFeed::~CameraFeed()
{
    // No state signal from here: the owner may be half destroyed.
    postStop();
}

void CameraFeed::start()
{
    if (state_ != State::Idle)
        return;
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("qr-camera"));
    worker_ = new CameraWorker(frameTap_, mailbox_);
    worker_->moveToThread(thread);

    connect(worker_, &CameraWorker::running, this, [this] {
        if (state_ == State::Starting)
            setState(State::Running);
    });
    connect(worker_, &CameraWorker::unavailable, this, [this] {
        if (state_ == State::Starting || state_ == State::Running)
            setState(State::Unavailable);
    });
    connect(worker_, &CameraWorker::previewFrameReady, this, &CameraFeed::showPreviewFrame);
    connect(worker_, &CameraWorker::sinkCreated, this, [this](QVideoSink* sink) { cameraSink_ = sink; });

    connect(thread, &QThread::started, worker_, &CameraWorker::open);
    connect(thread, &QThread::finished, worker_, &QObject::deleteLater);

    setState(State::Starting);
    threads_.start(thread);
}

void CameraFeed::postStop()
{
    if (worker_)
        QMetaObject::invokeMethod(worker_, &CameraWorker::closeAndQuit, Qt::QueuedConnection);
    worker_ = nullptr;
    cameraSink_ = nullptr;
    mailbox_->take();
}

void CameraFeed::stop()
{
    postStop();
    if (state_ != State::Idle && state_ != State::Stopped)
        setState(State::Stopped);
}

void CameraFeed::setState(State state)
{
    if (state == state_)
        return;
    state_ = state;
    emit stateChanged(state);
}

void CameraFeed::showPreviewFrame()
{
    const QVideoFrame frame = mailbox_->take();
    if (worker_ && previewSink_ && frame.isValid())
        previewSink_->setVideoFrame(frame);
}

} // namespace glimmora

#include "CameraFeed.moc"
