#pragma once

#include "Records.h"
#include "ZelvoClient.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace glimmora {

// A cut in whole pixels of the stored pixel grid.
struct PixelRect {
    qint64 x = 0;
    qint64 y = 0;
    qint64 width = 0;
    qint64 height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The part of the picture to keep, in normalised coordinates of the stored
// pixel grid (before any orientation tag is applied): the robot's crop
// intersected with the centred zoom window. Zoom is held to 1…4; a crop that
// misses the window is ignored.
CropRect captureRect(const std::optional<CropRect>& crop, double zoom);

// The normalised rectangle on a width × height grid: origin rounded down,
// size rounded up, never past the right or bottom edge, at least 1 × 1.
// (0, 0, 0, 0) for an empty grid.
PixelRect pixelCropRect(const CropRect& rect, qint64 width, qint64 height);

// The editor's zoom steps: 1.0, 1.5 … 4.0.
double snapZoom(double z);

// Query texts of "robot_crop". Always a full stop as decimal separator,
// whatever the process's C or Qt locale.
QString formatZoomField(double zoom);          // "%.1f"
QString formatCropField(const CropRect& crop); // "%.4f,%.4f,%.4f,%.4f"
QueryFields robotCropQuery(double zoom, const std::optional<CropRect>& crop);

} // namespace glimmora
