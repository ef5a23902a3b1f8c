#pragma once

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The robot camera's live picture, aspect-fill: it keeps its proportions,
// fills the whole item and is cut where it overflows. Being made starts the
// camera session, being removed stops it; neither waits for the camera.
class CameraPreviewView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A picture has arrived since the item was made.
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
public:
    explicit CameraPreviewView(QQuickItem* parent = nullptr);
    ~CameraPreviewView() override;

    bool hasFrame() const { return hasFrame_; }
    void paint(QPainter* painter) override;

    // Where an image of imageSize lands in an item of itemSize (aspect-fill).
    static QRectF fillRect(QSizeF imageSize, QSizeF itemSize);

signals:
    void hasFrameChanged();

protected:
    void componentComplete() override;

private:
    void onFrame();
    bool hasFrame_ = false;
    bool started_ = false;
};

} // namespace glimmora
