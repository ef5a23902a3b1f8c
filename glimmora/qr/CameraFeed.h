#pragma once

#include "QrFrameDecoder.h"

#include <QObject>
#include <QPointer>
#include <QVideoSink>

#include <memory>

namespace glimmora {

class CameraThreads;
class CameraWorker;
struct PreviewMailbox;

// The scanner's camera pipeline: the default video camera in a capture
// session, feeding every frame to a frame tap (the decoder) and the newest
// frame to a preview sink (the VideoOutput on screen).
//
// Opening and closing a camera device blocks (Qt's backends open the device
// and change the pipeline state on the calling thread), so the whole session
// lives on a thread of its own; this object only sends it start and stop
// and never waits for it. The thread is started through the given
// CameraThreads (the app context's), which waits for it when it goes.
// Preview frames are handed over one at a time: if the screen has not taken
// the last one yet, a newer frame replaces it.
class CameraFeed : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,        // not started
        Starting,    // the camera thread is opening the camera
        Running,     // frames arrive
        Unavailable, // no camera, no access, or the session refused it
        Stopped,     // stopped; a feed is never restarted
    };
    Q_ENUM(State)

    // threads must outlive start().
    CameraFeed(CameraThreads& threads, QrFrameDecoder::FrameTap frameTap, QObject* parent = nullptr);
    // Stops the camera without waiting for it.
    ~CameraFeed() override;

    // Once; later calls do nothing.
    void start();
    void stop();

    void setPreviewSink(QVideoSink* sink) { previewSink_ = sink; }
    State state() const { return state_; }

    // The sink the capture session delivers camera frames to, on the camera
    // thread; null until that thread has made it and again after stop().
    // Tests put frames into it to drive the camera's own frame path.
    QVideoSink* cameraSinkForTesting() const { return cameraSink_; }

signals:
    void stateChanged(glimmora::CameraFeed::State state);

private:
    void setState(State state);
    void postStop();
    void showPreviewFrame();

    CameraThreads& threads_;
    QrFrameDecoder::FrameTap frameTap_;
    std::shared_ptr<PreviewMailbox> mailbox_;
    QPointer<QVideoSink> previewSink_;
    CameraWorker* worker_ = nullptr;   // lives on the camera thread, deletes itself
    QVideoSink* cameraSink_ = nullptr; // the worker's, for tests only
    State state_ = State::Idle;
};

} // namespace glimmora
