#include "QrImage.h"

#include "QrCode.h"

#include <QPainter>

namespace glimmora {

QrImage::QrImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setSmooth(false);
    setFillColor(Qt::transparent);
}

void QrImage::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    regenerate();
    emit textChanged();
}

void QrImage::setPixelsPerModule(int pixels)
{
    if (pixels == pixelsPerModule_)
        return;
    pixelsPerModule_ = pixels;
    regenerate();
    emit pixelsPerModuleChanged();
}

void QrImage::regenerate()
{
    const bool wasAvailable = available();
    image_ = makeQrImage(text_, pixelsPerModule_).value_or(QImage());
    setImplicitSize(image_.width(), image_.height());
    update();
    if (wasAvailable != available())
        emit availableChanged();
}

void QrImage::paint(QPainter* painter)
{
    if (image_.isNull())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->drawImage(boundingRect(), image_);
}

} // namespace glimmora
