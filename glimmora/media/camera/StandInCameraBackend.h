#pragma once

#include "CameraBackend.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QTimer>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace glimmora {

// A camera without hardware that still delivers real pictures: a generated
// test pattern (pixels, upright; each shot numbered, so no two are alike)
// or the bytes of a JPEG file (decoded by RobotCamera, orientation tag and
// all). Tests script it from their own thread: the next shots' data or
// failures, holding captures back, a session that hangs, a camera that is
// plugged in later.
class StandInCameraBackend final : public CameraBackend {
    Q_OBJECT
public:
    explicit StandInCameraBackend(QSize size = QSize(1920, 1440), QObject* parent = nullptr);
    // JPEG bytes handed over as they are for every capture.
    explicit StandInCameraBackend(QByteArray jpeg, QObject* parent = nullptr);

    // The file named by GLIMMORA_CAMERA_FILE, else the generated pattern;
    // a live preview like a real camera's.
    static std::unique_ptr<StandInCameraBackend> fromEnvironment();

    // The pattern: colour blocks in the corners (red top left, green top
    // right, blue bottom left, white bottom right) on a grey grid, so a
    // wrong turn or cut shows. A frame number above 0 is written into the
    // top edge between the corner blocks as a row of black and white bits.
    static QImage testPattern(QSize size, int frameNumber = 0);

    // 0 (the default): one still preview picture at each start; more only
    // by pushFrame(). Above 0: a fresh preview picture every intervalMs of
    // real time while running, like a camera's stream. Set before the
    // backend is handed to its RobotCamera.
    void setFrameIntervalMs(int intervalMs) { frameIntervalMs_ = intervalMs; }
    bool streamsPreview() const override { return frameIntervalMs_ > 0; }

    // Script, safe from any thread.
    void setAvailable(bool available);      // false: no camera found
    void queueShot(const CameraShot& shot); // the next capture hands this over
    void queueFailure(const QString& text); // the next capture fails so
    void setHoldCaptures(bool hold);        // captures wait for releaseHeld()
    void releaseHeld();                     // queued onto the camera's thread
    // The running session hangs: no preview pictures, captures unanswered,
    // until it is released; the next configure() finds a healthy camera.
    void stall();
    void setInputsChanged(); // as if a camera was plugged in
    void pushFrame();        // one preview picture, if running

    int releaseCount() const { return releases_; }
    int configureCount() const { return configures_; }
    int startCount() const { return starts_; }
    int captureCount() const { return captures_; }

    bool hasInput() const override { return configured_; }
    bool configure() override;
    void start() override;
    void stop() override;
    void release() override;
    bool isRunning() const override { return running_; }
    void capture() override;

private:
    struct Scripted {
        bool fail = false;
        QString text;
        CameraShot shot;
    };
    void deliver(int count);
    CameraShot defaultShot();
    void sendPreview();

    QSize size_;
    QByteArray jpeg_;
    bool configured_ = false;
    bool running_ = false;
    int frameNumber_ = 0;
    int frameIntervalMs_ = 0;
    QImage preview_;
    QTimer* frameTimer_ = nullptr;

    std::mutex mutex_;
    bool available_ = true;
    bool hold_ = false;
    bool stalled_ = false;
    int held_ = 0;
    std::deque<Scripted> script_;

    std::atomic<int> configures_{0};
    std::atomic<int> starts_{0};
    std::atomic<int> captures_{0};
    std::atomic<int> releases_{0};
};

} // namespace glimmora
