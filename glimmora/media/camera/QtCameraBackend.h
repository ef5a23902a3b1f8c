#pragma once

#include "CameraBackend.h"

#include <QCameraDevice>
#include <QList>

#include <atomic>
#include <memory>

class QCamera;
class QMediaDevices;
class QImageCapture;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

namespace glimmora {

class TimeSource;

// The front camera, else the back camera, else the first one; none for an
// empty list.
QCameraDevice pickRobotCamera(const QList<QCameraDevice>& devices);

// Qt Multimedia: one capture session with the camera, a still-image capture
// and a video sink that feeds the preview. Made on the main thread, then
// used on the camera's thread only. Reports cameras plugged in or removed.
class QtCameraBackend final : public CameraBackend {
    Q_OBJECT
public:
    // time paces the preview; it outlives the backend.
    explicit QtCameraBackend(TimeSource& time, QObject* parent = nullptr);
    ~QtCameraBackend() override;

    bool hasInput() const override { return camera_ != nullptr; }
    bool configure() override;
    void start() override;
    void stop() override;
    void release() override;
    bool isRunning() const override;
    void capture() override;

private:
    void onFrame(const QVideoFrame& frame);

    TimeSource& time_;
    void onCaptured(int id, const QImage& image, QImageIOHandler::Transformations orientation);

    std::unique_ptr<QMediaCaptureSession> session_;
    QCamera* camera_ = nullptr;
    QImageCapture* imageCapture_ = nullptr;
    QVideoSink* sink_ = nullptr;
    QMediaDevices* devices_ = nullptr;
    int pendingId_ = -1;
    double lastPreviewMs_ = -1e9;
};

} // namespace glimmora
