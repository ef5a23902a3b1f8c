#pragma once

#include "CameraBackend.h"
#include "CameraError.h"

#include <QImage>
#include <QImageIOHandler>
#include <QObject>

#include <QCoroTask>

#include <memory>
#include <mutex>

class QThread;

namespace glimmora {

class Ticker;
class TimeSource;

// One photo as taken: the stored pixel grid and the turn that makes it
// upright. Crop rectangles refer to `image` as stored; the turn is applied
// only when the photo is encoded (see orientedUpright()).
struct CameraPhoto {
    QImage image;
    QImageIOHandler::Transformations orientation = QImageIOHandler::TransformationNone;
};

// `image` turned by `orientation`, as a viewer honouring an EXIF orientation
// tag would show it.
QImage orientedUpright(QImage image, QImageIOHandler::Transformations orientation);

// The pixels of a shot: decoded from its file data (orientation tag read, not
// applied) or taken as they are. Nothing for data that does not decode.
std::optional<CameraPhoto> photoFromShot(const CameraShot& shot);

// The robot's still camera, one per process. Configuration, start, stop and
// the single pending capture run one after another on the camera's own
// thread (its serial queue "quorvel.zelvo.robotcam"); the screen only queues
// work there and is resumed with the result, it never waits.
//
// An unattended kiosk must get over a camera that hangs or comes late: a
// capture without an answer in time fails as not ready and frees the
// shutter; a running session whose preview went silent is restarted; a
// camera plugged in while the session is wanted is taken into use. The
// time-out and the watchdog run on the time source, on the main thread.
class RobotCamera : public QObject {
    Q_OBJECT
public:
    struct Options {
        int captureTimeoutMs = 10000;
        // No preview picture for this long: the session is restarted.
        int watchdogMs = 5000;
    };

    // Takes a back end without parent, made on the calling thread; it is moved
    // to the camera's thread and used only there from now on. time outlives
    // the camera.
    RobotCamera(std::unique_ptr<CameraBackend> backend, TimeSource& time, Options options, QObject* parent = nullptr);
    RobotCamera(std::unique_ptr<CameraBackend> backend, TimeSource& time, QObject* parent = nullptr);
    // Finishes a pending capture with notReady and waits for the camera's
    // thread to end (the app's camera goes with the app context).
    ~RobotCamera() override;

    // The Qt Multimedia camera; the stand-in only when GLIMMORA_CAMERA=standin.
    static std::unique_ptr<CameraBackend> makeDefaultBackend(TimeSource& time);

    // One photo. Throws CameraError::notReady when the session is not running,
    // when another capture is still pending, when the photo's data does not
    // decode, or when no answer came within the capture time-out;
    // CaptureFailure with the framework's text when the camera fails.
    // Call and resume on the main thread.
    QCoro::Task<CameraPhoto> capturePhoto();

    // Queued; configures the session on first use (or after a failed try),
    // then starts it.
    void startSession();
    // Queued; stops the session if it runs. The camera stays attached.
    void stopSession();

    // Completes once everything queued so far has run (tests, shutdown).
    QCoro::Task<> settled();

    // The latest live picture, empty until the running camera sent one.
    QImage previewFrame() const;

    const Options& options() const { return options_; }
    // Restarts made by the watchdog so far.
    int watchdogRestarts() const { return watchdogRestarts_; }

signals:
    // From any thread; connect with the default (queued) connection.
    void previewFrameChanged();

private:
    struct Pending;
    class Worker;
    class Awaiter;

    void queue(std::function<void()> work);
    void checkPreview();

    TimeSource& time_;
    Options options_;
    bool streams_;
    // Main thread: the session should run (startSession without a later
    // stopSession), and when a preview picture or a (re)start last came.
    bool wanted_ = false;
    double lastLifeMs_ = 0;
    Ticker* watchdog_ = nullptr;
    int watchdogRestarts_ = 0;
    QThread* thread_;
    Worker* worker_;
    mutable std::mutex frameMutex_;
    QImage frame_;
};

} // namespace glimmora
