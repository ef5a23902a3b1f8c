#include "CameraFeed.h"

#include <QCamera>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <mutex>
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

namespace {

// Camera threads still running, so the process can let them close their
// devices before the application object goes.
struct CameraThreads {
    QMutex mutex;
    QWaitCondition allDone;
    int running = 0;
};

CameraThreads& cameraThreads()
{
    static CameraThreads threads;
    return threads;
}

std::atomic<int> feedsStarted{0};

void waitForCameraThreadsAtExit() { CameraFeed::waitForCameraThreads(3000); }

} // namespace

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

CameraFeed::CameraFeed(QrFrameDecoder::FrameTap frameTap, QObject* parent)
    : QObject(parent), frameTap_(std::move(frameTap)), mailbox_(std::make_shared<PreviewMailbox>())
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
    ++feedsStarted;
    static std::once_flag exitHook;
    std::call_once(exitHook, [] { qAddPostRoutine(waitForCameraThreadsAtExit); });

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
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Counted from before start until the thread's very end, so a waiter
    // never misses a thread.
    {
        CameraThreads& threads = cameraThreads();
        QMutexLocker lock(&threads.mutex);
        ++threads.running;
    }
    connect(
        thread, &QThread::finished, thread,
        [] {
            CameraThreads& threads = cameraThreads();
            QMutexLocker lock(&threads.mutex);
            if (--threads.running == 0)
                threads.allDone.wakeAll();
        },
        Qt::DirectConnection);

    setState(State::Starting);
    thread->start();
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

bool CameraFeed::waitForCameraThreads(int timeoutMs)
{
    CameraThreads& threads = cameraThreads();
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&threads.mutex);
    while (threads.running > 0) {
        if (!threads.allDone.wait(&threads.mutex, deadline))
            return false;
    }
    return true;
}

int CameraFeed::feedsStartedForTesting() { return feedsStarted; }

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
