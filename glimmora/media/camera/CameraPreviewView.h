#pragma once

#include "RobotCamera.h"

#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The robot camera's live picture, aspect-fill: it keeps its proportions,
// fills the whole item and is cut where it overflows. Being made with its
// camera (the page's context camera) starts the camera session, being
// removed stops it; neither waits for the camera.
class CameraPreviewView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A picture has arrived since the item was made.
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
    // Set once; a second camera is refused.
    Q_PROPERTY(glimmora::RobotCamera* camera READ camera WRITE setCamera NOTIFY cameraChanged)
public:
    explicit CameraPreviewView(QQuickItem* parent = nullptr);
    ~CameraPreviewView() override;

    bool hasFrame() const { return hasFrame_; }
    RobotCamera* camera() const { return camera_; }
    void setCamera(RobotCamera* camera);
    void paint(QPainter* painter) override;

    // Where an image of imageSize lands in an item of itemSize (aspect-fill).
    static QRectF fillRect(QSizeF imageSize, QSizeF itemSize);

signals:
    void hasFrameChanged();
    void cameraChanged();

protected:
    void componentComplete() override;

private:
    void onFrame();
    void startOnce();
    QPointer<RobotCamera> camera_;
    bool completed_ = false;
    bool hasFrame_ = false;
    bool started_ = false;
};

} // namespace glimmora
