#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// One line of text over its own soft, blurred shadow (no offset). Drawn on
// the CPU, so it looks the same on every scene graph backend, including the
// software one where shader effects are not available.
class ShadowText : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(QColor shadowColor READ shadowColor WRITE setShadowColor NOTIFY changed)
    // Blur radius in points.
    Q_PROPERTY(qreal shadowRadius READ shadowRadius WRITE setShadowRadius NOTIFY changed)
public:
    explicit ShadowText(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    QFont font() const { return font_; }
    void setFont(const QFont& font);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QColor shadowColor() const { return shadowColor_; }
    void setShadowColor(const QColor& color);
    qreal shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(qreal radius);

    void paint(QPainter* painter) override;

    // Three box blurs of an alpha mask, close to a Gaussian of sigma radius/2.
    static void blurAlpha(QImage& mask, int radius);

signals:
    void changed();

private:
    void relayout();

    QString text_;
    QFont font_;
    QColor color_ = Qt::white;
    QColor shadowColor_ = Qt::transparent;
    qreal shadowRadius_ = 0;
    QImage shadow_;
};

} // namespace glimmora
