#include "CameraPreviewView.h"

#include "RobotCamera.h"

#include <QPainter>

namespace glimmora {

CameraPreviewView::CameraPreviewView(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setOpaquePainting(true);
    setFillColor(Qt::black);
    connect(&RobotCamera::shared(), &RobotCamera::previewFrameChanged, this,
            &CameraPreviewView::onFrame);
}

CameraPreviewView::~CameraPreviewView()
{
    if (started_)
        RobotCamera::shared().stopSession();
}

void CameraPreviewView::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    started_ = true;
    RobotCamera::shared().startSession();
    // A session still running from an earlier screen has its picture ready.
    if (!RobotCamera::shared().previewFrame().isNull())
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
    return QRectF(QPointF((itemSize.width() - scaled.width()) / 2,
                          (itemSize.height() - scaled.height()) / 2),
                  scaled);
}

void CameraPreviewView::paint(QPainter* painter)
{
    const QImage frame = RobotCamera::shared().previewFrame();
    if (frame.isNull())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(fillRect(frame.size(), size()), frame);
}

} // namespace glimmora
