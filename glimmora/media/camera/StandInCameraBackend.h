#pragma once

#include "CameraBackend.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace glimmora {

// A camera without hardware that still delivers real pictures: a generated
// test pattern (pixels, upright) or the bytes of a JPEG file (decoded by
// RobotCamera, orientation tag and all). Tests script it from their own
// thread: the next shots' data or failures, and holding captures back.
class StandInCameraBackend final : public CameraBackend {
    Q_OBJECT
public:
    explicit StandInCameraBackend(QSize size = QSize(1920, 1440), QObject* parent = nullptr);
    // JPEG bytes handed over as they are for every capture.
    explicit StandInCameraBackend(QByteArray jpeg, QObject* parent = nullptr);

    // The file named by GLIMMORA_CAMERA_FILE, else the generated pattern.
    static std::unique_ptr<StandInCameraBackend> fromEnvironment();

    // The pattern: colour blocks in the corners (red top left, green top
    // right, blue bottom left, white bottom right) on a grey grid, so a
    // wrong turn or cut shows.
    static QImage testPattern(QSize size, int frameNumber = 0);

    // Script, safe from any thread.
    void setAvailable(bool available);      // false: no camera found
    void queueShot(const CameraShot& shot); // the next capture hands this over
    void queueFailure(const QString& text); // the next capture fails so
    void setHoldCaptures(bool hold);        // captures wait for releaseHeld()
    void releaseHeld();                     // queued onto the camera's thread

    int configureCount() const { return configures_; }
    int startCount() const { return starts_; }
    int captureCount() const { return captures_; }

    bool hasInput() const override { return configured_; }
    bool configure() override;
    void start() override;
    void stop() override;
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

    QSize size_;
    QByteArray jpeg_;
    bool configured_ = false;
    bool running_ = false;
    int frameNumber_ = 0;

    std::mutex mutex_;
    bool available_ = true;
    bool hold_ = false;
    int held_ = 0;
    std::deque<Scripted> script_;

    std::atomic<int> configures_{0};
    std::atomic<int> starts_{0};
    std::atomic<int> captures_{0};
};

} // namespace glimmora
