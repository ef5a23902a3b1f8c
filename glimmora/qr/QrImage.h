#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// A QR code drawn with sharp module edges: the image of makeQrImage(text,
// pixelsPerModule) stretched over the item without smoothing. Its implicit
// size is the image's own; callers give it their frame size. `available` is
// false when the text gives no code, so a layout can leave the tile out.
class QrImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int pixelsPerModule READ pixelsPerModule WRITE setPixelsPerModule NOTIFY pixelsPerModuleChanged)
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)
public:
    explicit QrImage(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    int pixelsPerModule() const { return pixelsPerModule_; }
    void setPixelsPerModule(int pixels);
    bool available() const { return !image_.isNull(); }

    // What is drawn (null when unavailable).
    QImage image() const { return image_; }

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void pixelsPerModuleChanged();
    void availableChanged();

private:
    void regenerate();

    QString text_;
    int pixelsPerModule_ = 5;
    QImage image_;
};

} // namespace glimmora
