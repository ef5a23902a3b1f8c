#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QObject>
#include <QString>

namespace glimmora {

// What a camera hands over for one photo: either the encoded file data (a
// JPEG, perhaps with an orientation tag) or pixels with the orientation they
// must be turned by to stand upright.
struct CameraShot {
    QByteArray encoded;
    QImage image;
    QImageIOHandler::Transformations orientation = QImageIOHandler::TransformationNone;
};

// The camera hardware as RobotCamera drives it. Every call, and every signal,
// happens on the camera's own thread (RobotCamera's serial queue); a back end
// may block there, never the screen.
class CameraBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CameraBackend() override = default;

    // A camera is attached (configure() succeeded earlier).
    virtual bool hasInput() const = 0;
    // Looks for a camera (front, then back, then any) and attaches it with
    // the still-photo output. False when there is none or it cannot be opened.
    virtual bool configure() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Lets go of the camera (stopped or hung), so that the next configure()
    // looks for one afresh. A capture still asked for gets no answer.
    virtual void release() = 0;
    virtual bool isRunning() const = 0;
    // Asks for one photo; the answer is shotReady or shotFailed, at once or
    // later.
    virtual void capture() = 0;
    // While running, previewFrame comes steadily, so a silence means the
    // camera hangs. A still picture sent once per start says false.
    virtual bool streamsPreview() const { return true; }

signals:
    void shotReady(const glimmora::CameraShot& shot);
    // The capture framework's own error, for the caller to show as it is.
    void shotFailed(const QString& description);
    // The latest live picture, for the preview; upright as the camera sees it.
    void previewFrame(const QImage& frame);
    // Cameras were plugged in or removed.
    void inputsChanged();
};

} // namespace glimmora
