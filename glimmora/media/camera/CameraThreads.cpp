#include "CameraThreads.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

namespace glimmora {

struct CameraThreads::Shared {
    QMutex mutex;
    QWaitCondition allDone;
    int running = 0;
    int started = 0;
};

CameraThreads::CameraThreads(int exitWaitMs) : shared_(std::make_shared<Shared>()), exitWaitMs_(exitWaitMs) {}

CameraThreads::~CameraThreads() { waitForAll(exitWaitMs_); }

void CameraThreads::start(QThread* thread)
{
    {
        QMutexLocker lock(&shared_->mutex);
        ++shared_->running;
        ++shared_->started;
    }
    // Counted from before start until the thread's very end, so a waiter
    // never misses a thread.
    QObject::connect(
        thread, &QThread::finished, thread,
        [shared = shared_] {
            QMutexLocker lock(&shared->mutex);
            if (--shared->running == 0)
                shared->allDone.wakeAll();
        },
        Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

bool CameraThreads::waitForAll(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&shared_->mutex);
    while (shared_->running > 0) {
        if (!shared_->allDone.wait(&shared_->mutex, deadline))
            return false;
    }
    return true;
}

int CameraThreads::started() const
{
    QMutexLocker lock(&shared_->mutex);
    return shared_->started;
}

} // namespace glimmora
