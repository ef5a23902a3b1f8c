#include "QtCameraBackend.h"

#include <QCamera>
#include "TimeSource.h"
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace glimmora {

namespace {

// The turn a video frame asks for, as the orientation of a still photo.
QImageIOHandler::Transformations orientationOf(const QVideoFrame& frame)
{
    using T = QImageIOHandler;
    T::Transformations t = T::TransformationNone;
    switch (frame.rotationAngle()) {
    case QVideoFrame::Rotation0:
        break;
    case QVideoFrame::Rotation90:
        t = T::TransformationRotate90;
        break;
    case QVideoFrame::Rotation180:
        t = T::TransformationRotate180;
        break;
    case QVideoFrame::Rotation270:
        t = T::TransformationRotate270;
        break;
    }
    if (frame.mirrored())
        t ^= T::TransformationMirror;
    return t;
}

} // namespace

QCameraDevice pickRobotCamera(const QList<QCameraDevice>& devices)
{
    for (auto position : {QCameraDevice::FrontFace, QCameraDevice::BackFace}) {
        for (const QCameraDevice& device : devices)
            if (device.position() == position)
                return device;
    }
    return devices.isEmpty() ? QCameraDevice() : devices.first();
}

QtCameraBackend::QtCameraBackend(TimeSource& time, QObject* parent)
    : CameraBackend(parent), time_(time), devices_(new QMediaDevices(this))
{
    // Late enumeration and hot-plug: a kiosk that booted before its camera
    // was ready picks it up without a restart.
    connect(devices_, &QMediaDevices::videoInputsChanged, this, &CameraBackend::inputsChanged);
}

QtCameraBackend::~QtCameraBackend() = default;

bool QtCameraBackend::configure()
{
    const QCameraDevice device = pickRobotCamera(QMediaDevices::videoInputs());
    if (device.isNull())
        return false;
    auto* camera = new QCamera(device, this);
    if (camera->error() != QCamera::NoError) {
        delete camera; // dropped without a word; the next start tries again
        return false;
    }
    camera_ = camera;
    session_ = std::make_unique<QMediaCaptureSession>();
    session_->setCamera(camera_);

    // The photo preset: the largest still size the camera offers.
    imageCapture_ = new QImageCapture(this);
    QSize largest;
    for (const QSize& size : device.photoResolutions())
        if (qint64(size.width()) * size.height() > qint64(largest.width()) * largest.height())
            largest = size;
    if (largest.isValid())
        imageCapture_->setResolution(largest);
    session_->setImageCapture(imageCapture_);

    sink_ = new QVideoSink(this);
    session_->setVideoSink(sink_);
    connect(sink_, &QVideoSink::videoFrameChanged, this, &QtCameraBackend::onFrame);

    // Whichever of the two arrives first answers the capture; imageAvailable
    // carries the frame's turn, imageCaptured only the pixels.
    connect(imageCapture_, &QImageCapture::imageAvailable, this,
            [this](int id, const QVideoFrame& frame) { onCaptured(id, frame.toImage(), orientationOf(frame)); });
    connect(imageCapture_, &QImageCapture::imageCaptured, this,
            [this](int id, const QImage& image) { onCaptured(id, image, QImageIOHandler::TransformationNone); });
    connect(imageCapture_, &QImageCapture::errorOccurred, this,
            [this](int id, QImageCapture::Error error, const QString& text) {
                if (id != pendingId_ && id != -1)
                    return;
                pendingId_ = -1;
                if (error == QImageCapture::NotReadyError)
                    emit shotReady(CameraShot{}); // nothing to decode: not ready
                else
                    emit shotFailed(text);
            });
    return true;
}

void QtCameraBackend::start()
{
    if (camera_)
        camera_->start();
}

void QtCameraBackend::stop()
{
    if (camera_)
        camera_->stop();
}

void QtCameraBackend::release()
{
    pendingId_ = -1;
    if (camera_)
        camera_->stop();
    // The session lets go of its parts before they go.
    session_.reset();
    delete imageCapture_;
    imageCapture_ = nullptr;
    delete sink_;
    sink_ = nullptr;
    delete camera_;
    camera_ = nullptr;
}

bool QtCameraBackend::isRunning() const { return camera_ && camera_->isActive(); }

void QtCameraBackend::capture()
{
    if (!imageCapture_ || !imageCapture_->isReadyForCapture()) {
        emit shotReady(CameraShot{});
        return;
    }
    pendingId_ = imageCapture_->capture();
    if (pendingId_ == -1)
        emit shotReady(CameraShot{});
}

void QtCameraBackend::onCaptured(int id, const QImage& image, QImageIOHandler::Transformations orientation)
{
    if (id != pendingId_)
        return;
    pendingId_ = -1;
    emit shotReady(CameraShot{{}, image, orientation});
}

void QtCameraBackend::onFrame(const QVideoFrame& frame)
{
    // The preview needs no more than about 15 pictures a second; converting
    // every frame of a 30 fps stream would only load the camera's thread.
    const double now = time_.uptimeMs();
    if (now - lastPreviewMs_ < 66 || !frame.isValid())
        return;
    lastPreviewMs_ = now;
    QImage image = frame.toImage();
    if (image.isNull())
        return;
    if (image.width() > 1280)
        image = image.scaledToWidth(1280, Qt::FastTransformation);
    emit previewFrame(image);
}

} // namespace glimmora
