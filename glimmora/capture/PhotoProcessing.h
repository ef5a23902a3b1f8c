#pragma once

#include "RobotCamera.h"
#include "Records.h"

#include <QByteArray>
#include <QImage>

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace glimmora {

// The photo cut to captureRect(crop, zoom) on its stored pixel grid. The cut
// shares the original's pixels (no copy) as long as neither is changed. The
// photo comes back unchanged when there is nothing to cut (the rectangle is
// the whole picture), when it has no pixels, or when the cut does not fit
// the picture.
QImage applyCropAndZoom(const QImage& image, const std::optional<CropRect>& crop, double zoom);
// The same for a camera photo; the orientation stays with the cut, so crop
// rectangles always refer to the grid as the camera stored it.
CameraPhoto applyCropAndZoom(const CameraPhoto& photo, const std::optional<CropRect>& crop, double zoom);

// JPEG bytes made by TurboJPEG, freed with the object.
class EncodedJpeg {
public:
    EncodedJpeg() = default;
    EncodedJpeg(unsigned char* data, unsigned long size) : data_(data), size_(size) {}
    EncodedJpeg(EncodedJpeg&& other) noexcept;
    EncodedJpeg& operator=(EncodedJpeg&& other) noexcept;
    EncodedJpeg(const EncodedJpeg&) = delete;
    EncodedJpeg& operator=(const EncodedJpeg&) = delete;
    ~EncodedJpeg();

    std::span<const unsigned char> bytes() const { return {data_, size_}; }

private:
    unsigned char* data_ = nullptr;
    unsigned long size_ = 0;
};

// Baseline JPEG, 4:2:0, at libjpeg quality `quality` (90 is the 0.9 of a
// 0-to-1 scale), read straight from the image's rows (also from a cut that
// shares its pixels). Nothing for an empty image or an encoder failure.
std::optional<EncodedJpeg> encodeJpeg(const QImage& image, int quality = 90);

// The one road of every photo to the upload, the robot's and the
// photographer's alike, one function per step in this order:
//   cropStep -> uprightStep -> encodeStep -> stripStep.
// A new step is one function here, its place in preparePhotoForUpload and a
// row in the pipeline's test table.
inline constexpr int uploadJpegQuality = 90;
// Removes a JPEG's metadata; nothing when it cannot vouch for the result.
using MetadataStripper = std::function<std::optional<std::vector<unsigned char>>(std::span<const unsigned char>)>;

// The cut to crop and zoom (the orientation goes along).
CameraPhoto cropStep(const CameraPhoto& photo, const std::optional<CropRect>& crop, double zoom);
// Turned as its orientation says: the stripped upload has no tag to say it.
QImage uprightStep(const CameraPhoto& photo);
// At the one upload quality.
std::optional<EncodedJpeg> encodeStep(const QImage& upright);
// The rule: nothing the stripper could not check goes up. An empty
// stripper is photometa's, which strips straight into a
// ZelvoClient::photoBuffer(): the upload body is then built around the
// photo without another copy.
std::optional<QByteArray> stripStep(const EncodedJpeg& jpeg, const MetadataStripper& strip = {});

// What goes up: the photo through every step. Nothing when a step fails.
// Safe to run on any thread.
std::optional<QByteArray> preparePhotoForUpload(const CameraPhoto& photo, const std::optional<CropRect>& crop,
                                                double zoom, const MetadataStripper& strip = {});

// The same road, also handing back the upright image it encoded, for a
// screen that shows what it sends without turning the photo a second time.
struct PreparedPhoto {
    std::optional<QByteArray> bytes;
    QImage upright;
};
PreparedPhoto preparePhoto(const CameraPhoto& photo, const std::optional<CropRect>& crop, double zoom,
                           const MetadataStripper& strip = {});

} // namespace glimmora
