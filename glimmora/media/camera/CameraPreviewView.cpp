#include "CameraPreviewView.h"

#include "RobotCamera.h"

#include <QPainter>

namespace glimmora {

CameraPreviewView::CameraPreviewView(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setOpaquePainting(true);
    setFillColor(Qt::black);
}

CameraPreviewView::~CameraPreviewView()
{
    // The guarded pointer is null if the camera was destroyed first.
    if (started_ && camera_)
        camera_->stopSession();
}

void CameraPreviewView::setCamera(RobotCamera* camera)
{
    if (camera == camera_)
        return;
    // The session belongs to the first camera: switching would leave it
    // running with nobody to stop it.
    if (camera_) {
        qWarning("glimmora: a preview's camera cannot be changed");
        return;
    }
    camera_ = camera;
    // The signal is emitted on the camera's thread; the default connection queues onFrame() to
    // this item's thread.
    connect(camera_, &RobotCamera::previewFrameChanged, this, &CameraPreviewView::onFrame);
    emit cameraChanged();
    startOnce();
}

void CameraPreviewView::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    completed_ = true;
    startOnce();
}

void CameraPreviewView::startOnce()
{
    if (started_ || !completed_ || !camera_)
        return;
    started_ = true;
    camera_->startSession();
    // A session still running from an earlier screen has its picture ready.
    if (!camera_->previewFrame().isNull())
        onFrame();
}

void CameraPreviewView::onFrame()
{
    if (!hasFrame_) {
        hasFrame_ = true;
        emit hasFrameChanged();
    }
    update();
}

QRectF CameraPreviewView::fillRect(QSizeF imageSize, QSizeF itemSize)
{
    if (imageSize.isEmpty() || itemSize.isEmpty())
        return {};
    const QSizeF scaled = imageSize.scaled(itemSize, Qt::KeepAspectRatioByExpanding);
    return QRectF(QPointF((itemSize.width() - scaled.width()) / 2, (itemSize.height() - scaled.height()) / 2), scaled);
}

void CameraPreviewView::paint(QPainter* painter)
{
    if (!camera_)
        return;
    const QImage frame = camera_->previewFrame();
    if (frame.isNull())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(fillRect(frame.size(), size()), frame);
}

} // namespace glimmora
