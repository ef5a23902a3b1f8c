#include "CropEditorPad.h"

#include <algorithm>
#include <cmath>

namespace glimmora {

CropEditorPad::CropEditorPad(QObject* parent) : QObject(parent) {}

void CropEditorPad::setCrop(const CropRect& crop)
{
    if (crop == crop_)
        return;
    crop_ = crop;
    emit cropChanged();
}

void CropEditorPad::write(const CropRect& crop)
{
    setCrop(crop);
    emit cropEdited(crop_);
}

void CropEditorPad::setPadWidth(double w) { setPadSize(QSizeF(w, size_.height())); }

void CropEditorPad::setPadHeight(double h) { setPadSize(QSizeF(size_.width(), h)); }

void CropEditorPad::setPadSize(QSizeF size)
{
    if (size == size_)
        return;
    size_ = size;
    emit padSizeChanged();
}

void CropEditorPad::moveChanged(QSizeF t)
{
    const double W = size_.width();
    const double H = size_.height();
    if (!(W > 0) || !(H > 0))
        return;
    if (!dragStart_)
        dragStart_ = crop_;
    const CropRect& s = *dragStart_;
    const double x = std::min(std::max(s.x + t.width() / W, 0.0), 1 - s.w);
    const double y = std::min(std::max(s.y + t.height() / H, 0.0), 1 - s.h);
    write(CropRect{x, y, s.w, s.h});
}

void CropEditorPad::moveEnded() { dragStart_.reset(); }

void CropEditorPad::resizeChanged(QSizeF t)
{
    const double W = size_.width();
    const double H = size_.height();
    if (!(W > 0) || !(H > 0))
        return;
    // Increments, so the corner follows the finger again after an edge or
    // the minimum size held it back.
    const QSizeF delta = t - handleLast_;
    handleLast_ = t;
    const double w = std::min(std::max(crop_.w + delta.width() / W, minimumSize), 1 - crop_.x);
    const double h = std::min(std::max(crop_.h + delta.height() / H, minimumSize), 1 - crop_.y);
    write(CropRect{crop_.x, crop_.y, w, h});
}

void CropEditorPad::resizeEnded() { handleLast_ = QSizeF(0, 0); }

bool CropEditorPad::isOnHandle(double x, double y) const
{
    const double cx = (crop_.x + crop_.w) * size_.width();
    const double cy = (crop_.y + crop_.h) * size_.height();
    return std::hypot(x - cx, y - cy) <= handleDiameter / 2;
}

void CropEditorPad::press(double x, double y)
{
    kind_ = isOnHandle(x, y) ? Kind::resize : Kind::move;
    recognised_ = false;
    pressAt_ = QPointF(x, y);
}

void CropEditorPad::drag(double x, double y)
{
    if (kind_ == Kind::none)
        return;
    const QSizeF t(x - pressAt_.x(), y - pressAt_.y());
    if (!recognised_) {
        const double threshold = kind_ == Kind::resize ? resizeThreshold : moveThreshold;
        if (std::hypot(t.width(), t.height()) < threshold)
            return;
        recognised_ = true;
    }
    if (kind_ == Kind::resize)
        resizeChanged(t);
    else
        moveChanged(t);
}

void CropEditorPad::release()
{
    if (recognised_) {
        if (kind_ == Kind::resize)
            resizeEnded();
        else
            moveEnded();
    }
    kind_ = Kind::none;
    recognised_ = false;
}

} // namespace glimmora
