#include "FrameLuminance.h"

namespace glimmora {

namespace {

// Where the luminance of a pixel format sits in plane 0 of a mapped frame.
struct InPlaceLayout {
    ZXing::ImageFormat format = ZXing::ImageFormat::None;
    int pixelStride = 0; // 0: ZXing's default for the format
    int byteOffset = 0;  // of the first sample within its pixel
};

std::optional<InPlaceLayout> inPlaceLayout(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    using Z = ZXing::ImageFormat;
    switch (format) {
    // Planar and semi-planar YUV: plane 0 is the Y plane, one byte a pixel.
    case F::Format_YUV420P:
    case F::Format_YUV422P:
    case F::Format_YV12:
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_IMC1:
    case F::Format_IMC2:
    case F::Format_IMC3:
    case F::Format_IMC4:
    case F::Format_Y8:
        return InPlaceLayout{Z::Lum, 1, 0};
    // 16-bit little-endian samples with the value in the high bits: the
    // high byte is an 8-bit luminance.
    case F::Format_Y16:
    case F::Format_P010:
    case F::Format_P016:
        return InPlaceLayout{Z::Lum, 2, 1};
    // Packed 4:2:2: every second byte is a Y sample.
    case F::Format_YUYV:
        return InPlaceLayout{Z::Lum, 2, 0};
    case F::Format_UYVY:
        return InPlaceLayout{Z::Lum, 2, 1};
    case F::Format_AYUV:
    case F::Format_AYUV_Premultiplied:
        return InPlaceLayout{Z::Lum, 4, 1};
    // Packed RGB, named by byte order in memory; ZXing weighs the channels
    // itself. Premultiplied alpha of an opaque camera picture changes nothing.
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
        return InPlaceLayout{Z::XRGB, 0, 0};
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return InPlaceLayout{Z::BGRX, 0, 0};
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return InPlaceLayout{Z::XBGR, 0, 0};
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return InPlaceLayout{Z::RGBX, 0, 0};
    default:
        // JPEG is compressed, texture formats have no memory, 10-bit
        // YUV420P keeps its value in the low bits: convert those.
        return std::nullopt;
    }
}

} // namespace

FrameLuminance::FrameLuminance(QVideoFrame frame) : frame_(std::move(frame))
{
    if (!frame_.isValid())
        return;
    const int width = frame_.width();
    const int height = frame_.height();
    if (width <= 0 || height <= 0)
        return;

    if (const auto layout = inPlaceLayout(frame_.pixelFormat())) {
        if (frame_.map(QVideoFrame::ReadOnly)) {
            mapped_ = true;
            const uchar* bits = frame_.bits(0);
            const int rowStride = frame_.bytesPerLine(0);
            const int pixelStride = layout->pixelStride ? layout->pixelStride : ZXing::PixStride(layout->format);
            const qsizetype needed = qsizetype(rowStride) * (height - 1) + qsizetype(pixelStride) * width;
            if (bits && rowStride > 0 && frame_.mappedBytes(0) >= needed) {
                view_.emplace(bits + layout->byteOffset, width, height, layout->format, rowStride, pixelStride);
                return;
            }
            frame_.unmap();
            mapped_ = false;
        }
    }

    converted_ = frame_.toImage().convertToFormat(QImage::Format_Grayscale8);
    if (converted_.isNull())
        return;
    view_.emplace(converted_.constBits(), converted_.width(), converted_.height(), ZXing::ImageFormat::Lum,
                  int(converted_.bytesPerLine()));
}

FrameLuminance::~FrameLuminance()
{
    if (mapped_)
        frame_.unmap();
}

} // namespace glimmora
