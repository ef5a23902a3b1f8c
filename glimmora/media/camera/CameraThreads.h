#pragma once

#include <QThread>

#include <memory>

namespace glimmora {

// The threads that hold a camera device open (the QR scanner opens and
// closes its camera on one, since that blocks). The app context owns the
// one of the run and waits for them when it goes, so every camera is
// closed before the application object is; a test makes its own.
//
// A thread started here only ever touches a shared record of its own, never
// this object: a thread that outlives the wait (a driver that hangs) ends
// without touching freed memory.
class CameraThreads {
public:
    // exitWaitMs: how long the destructor waits for running threads.
    explicit CameraThreads(int exitWaitMs = 3000);
    ~CameraThreads();
    CameraThreads(const CameraThreads&) = delete;
    CameraThreads& operator=(const CameraThreads&) = delete;

    // Counts the thread until its very end and starts it; the thread
    // deletes itself once it finished.
    void start(QThread* thread);

    // Blocks until every thread started here has finished, at most
    // timeoutMs. False if one still runs.
    bool waitForAll(int timeoutMs);

    // How many threads were started here: a screen test shows with it that
    // a screen never opened the camera.
    int started() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    int exitWaitMs_;
};

} // namespace glimmora
