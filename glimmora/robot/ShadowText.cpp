#include "ShadowText.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <vector>

namespace glimmora {

ShadowText::ShadowText(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    connect(this, &ShadowText::changed, this, &ShadowText::relayout);
}

void ShadowText::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    emit changed();
}

void ShadowText::setFont(const QFont& font)
{
    if (font == font_)
        return;
    font_ = font;
    emit changed();
}

void ShadowText::setColor(const QColor& color)
{
    if (color == color_)
        return;
    color_ = color;
    emit changed();
}

void ShadowText::setShadowColor(const QColor& color)
{
    if (color == shadowColor_)
        return;
    shadowColor_ = color;
    emit changed();
}

void ShadowText::setShadowRadius(qreal radius)
{
    if (radius == shadowRadius_)
        return;
    shadowRadius_ = radius;
    emit changed();
}

void ShadowText::relayout()
{
    shadow_ = QImage();
    const QFontMetricsF metrics(font_);
    // The shadow spreads beyond the glyphs; the item leaves room for it.
    const qreal margin = std::ceil(shadowRadius_);
    setImplicitSize(metrics.horizontalAdvance(text_) + 2 * margin, metrics.height() + 2 * margin);
    update();
}

void ShadowText::blurAlpha(QImage& mask, int radius)
{
    if (radius < 1 || mask.isNull())
        return;
    const int w = mask.width();
    const int h = mask.height();
    // Box width for three passes approximating a Gaussian of sigma = radius/2.
    const double sigma = radius / 2.0;
    const int box = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    std::vector<int> line(size_t(std::max(w, h)));
    auto pass = [&](auto at, int length, int lines) {
        for (int l = 0; l < lines; ++l) {
            for (int i = 0; i < length; ++i)
                line[size_t(i)] = *at(l, i);
            int sum = 0;
            for (int i = -box; i <= box; ++i)
                sum += line[size_t(std::clamp(i, 0, length - 1))];
            for (int i = 0; i < length; ++i) {
                *at(l, i) = uchar(sum / (2 * box + 1));
                sum += line[size_t(std::min(i + box + 1, length - 1))];
                sum -= line[size_t(std::max(i - box, 0))];
            }
        }
    };
    for (int n = 0; n < 3; ++n) {
        pass([&](int y, int x) { return mask.scanLine(y) + x; }, w, h);
        pass([&](int x, int y) { return mask.scanLine(y) + x; }, h, w);
    }
}

void ShadowText::paint(QPainter* painter)
{
    const qreal margin = std::ceil(shadowRadius_);
    const QFontMetricsF metrics(font_);
    const QPointF baseline((width() - metrics.horizontalAdvance(text_)) / 2,
                           (height() - metrics.height()) / 2 + metrics.ascent());
    if (shadowColor_.alpha() > 0 && shadowRadius_ > 0) {
        const QSize size(int(std::ceil(width())), int(std::ceil(height())));
        if (shadow_.size() != size) {
            QImage mask(size, QImage::Format_Alpha8);
            mask.fill(0);
            {
                QPainter p(&mask);
                p.setRenderHint(QPainter::Antialiasing);
                p.setFont(font_);
                p.setPen(Qt::black);
                p.drawText(baseline, text_);
            }
            blurAlpha(mask, int(margin));
            // Tint: colour from shadowColor, coverage from the blurred mask.
            QImage tinted(size, QImage::Format_ARGB32_Premultiplied);
            tinted.fill(Qt::transparent);
            QPainter p(&tinted);
            p.fillRect(tinted.rect(), shadowColor_);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.drawImage(0, 0, mask);
            p.end();
            shadow_ = tinted;
        }
        painter->drawImage(0, 0, shadow_);
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(font_);
    painter->setPen(color_);
    painter->drawText(baseline, text_);
}

} // namespace glimmora
