#include "CropMath.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace glimmora {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// printf's "%.Nf" in the C locale. std::to_chars never consults a locale, so
// a German LC_NUMERIC or QLocale cannot turn the point into a comma.
QString fixed(double v, int decimals)
{
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return QString();
    return QString::fromLatin1(buf, int(end - buf));
}

// floor/ceil of a product as a pixel count, safe for values far outside the
// grid (the caller clamps afterwards).
qint64 toPixels(double v)
{
    if (std::isnan(v))
        return 0;
    constexpr double limit = 9.0e15;
    return qint64(std::clamp(v, -limit, limit));
}

} // namespace

CropRect captureRect(const std::optional<CropRect>& crop, double zoom)
{
    // NaN counts as "no zoom", like anything not above 1.
    const double half = zoom > 1 ? 1.0 / (2.0 * std::min(zoom, 4.0)) : 0.5;
    const double o = 0.5 - half;
    const double s = 2.0 * half;
    const CropRect window{clamp01(o), clamp01(o), s, s};
    if (!crop)
        return window;

    const double left = std::max(o, crop->x);
    const double top = std::max(o, crop->y);
    const double right = std::min(o + s, crop->x + crop->w);
    const double bottom = std::min(o + s, crop->y + crop->h);
    const double w = right - left;
    const double h = bottom - top;
    if (!(w > 0) || !(h > 0))
        return window;
    return CropRect{clamp01(left), clamp01(top), w, h};
}

PixelRect pixelCropRect(const CropRect& rect, qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0)
        return {};
    const qint64 px = std::max<qint64>(toPixels(std::floor(rect.x * double(width))), 0);
    const qint64 py = std::max<qint64>(toPixels(std::floor(rect.y * double(height))), 0);
    qint64 pw = std::min(toPixels(std::ceil(rect.w * double(width))), width - px);
    qint64 ph = std::min(toPixels(std::ceil(rect.h * double(height))), height - py);
    pw = std::max<qint64>(pw, 1);
    ph = std::max<qint64>(ph, 1);
    return {px, py, pw, ph};
}

double snapZoom(double z)
{
    if (!(z > 1))
        return 1.0;
    return std::round(2.0 * std::min(z, 4.0)) / 2.0;
}

QString formatZoomField(double zoom) { return fixed(zoom, 1); }

QString formatCropField(const CropRect& crop)
{
    return fixed(crop.x, 4) + u',' + fixed(crop.y, 4) + u',' + fixed(crop.w, 4) + u',' + fixed(crop.h, 4);
}

QueryFields robotCropQuery(double zoom, const std::optional<CropRect>& crop)
{
    QueryFields fields{{QStringLiteral("zoom"), formatZoomField(zoom)}};
    if (crop)
        fields.emplace(QStringLiteral("crop"), formatCropField(*crop));
    return fields;
}

} // namespace glimmora
