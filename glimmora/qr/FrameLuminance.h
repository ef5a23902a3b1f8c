#pragma once

#include <ZXing/ImageView.h>

#include <QImage>
#include <QVideoFrame>

#include <optional>

namespace glimmora {

// The brightness of a video frame, as ZXing reads it, obtained as cheaply as
// the pixel format allows: for YUV formats the Y plane is read in place
// from the mapped frame (no copy, chroma never touched), packed RGB formats
// are handed to ZXing as they are, and anything else goes through
// QVideoFrame::toImage() into an 8-bit grayscale copy. The view stays valid
// while this object lives; the frame is unmapped when it goes.
class FrameLuminance {
public:
    explicit FrameLuminance(QVideoFrame frame);
    ~FrameLuminance();
    FrameLuminance(const FrameLuminance&) = delete;
    FrameLuminance& operator=(const FrameLuminance&) = delete;

    bool isValid() const { return view_.has_value(); }
    // Only when isValid().
    const ZXing::ImageView& view() const { return *view_; }
    // True when the frame was read in place rather than converted.
    bool readInPlace() const { return mapped_; }

private:
    QVideoFrame frame_;
    bool mapped_ = false;
    QImage converted_;
    std::optional<ZXing::ImageView> view_;
};

} // namespace glimmora
