#pragma once

#include "Records.h"

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

// The drag pad of the crop editor, as a model: a rectangle in normalised
// coordinates drawn on a pad of width × height points, a move drag anywhere
// and a resize drag on the handle at its bottom-right corner. The page feeds
// it press, move and release; the rules live here.
class CropEditorPad : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by RobotCropEditor")
    Q_PROPERTY(double cropX READ cropX NOTIFY cropChanged)
    Q_PROPERTY(double cropY READ cropY NOTIFY cropChanged)
    Q_PROPERTY(double cropW READ cropW NOTIFY cropChanged)
    Q_PROPERTY(double cropH READ cropH NOTIFY cropChanged)
    Q_PROPERTY(double padWidth READ padWidth WRITE setPadWidth NOTIFY padSizeChanged)
    Q_PROPERTY(double padHeight READ padHeight WRITE setPadHeight NOTIFY padSizeChanged)
public:
    static constexpr double moveThreshold = 10;  // points before a move is recognised
    static constexpr double resizeThreshold = 4; // points before a resize is recognised
    static constexpr double handleDiameter = 22;
    static constexpr double minimumSize = 0.15;
    static constexpr CropRect defaultCrop{0.1, 0.1, 0.8, 0.8};

    explicit CropEditorPad(QObject* parent = nullptr);

    CropRect crop() const { return crop_; }
    // From the editor; no cropEdited.
    void setCrop(const CropRect& crop);
    double cropX() const { return crop_.x; }
    double cropY() const { return crop_.y; }
    double cropW() const { return crop_.w; }
    double cropH() const { return crop_.h; }
    double padWidth() const { return size_.width(); }
    double padHeight() const { return size_.height(); }
    void setPadWidth(double w);
    void setPadHeight(double h);
    void setPadSize(QSizeF size);

    const std::optional<CropRect>& dragStart() const { return dragStart_; }
    QSizeF handleLast() const { return handleLast_; }

    // The rules, with the drag's translation in points since it began.
    void moveChanged(QSizeF translation);
    void moveEnded();
    void resizeChanged(QSizeF translation);
    void resizeEnded();

    // Pointer input: a press decides the kind (on the handle: resize, else
    // move); a drag is recognised once it has gone its threshold.
    Q_INVOKABLE bool isOnHandle(double x, double y) const;
    Q_INVOKABLE void press(double x, double y);
    Q_INVOKABLE void drag(double x, double y);
    Q_INVOKABLE void release();

signals:
    void cropChanged();
    void padSizeChanged();
    // A drag changed the rectangle; the editor takes it over.
    void cropEdited(const glimmora::CropRect& crop);

private:
    void write(const CropRect& crop);

    CropRect crop_ = defaultCrop;
    QSizeF size_;
    std::optional<CropRect> dragStart_;
    QSizeF handleLast_{0, 0};

    enum class Kind { none, move, resize };
    Kind kind_ = Kind::none;
    bool recognised_ = false;
    QPointF pressAt_;
};

} // namespace glimmora
