#include "PhotoProcessing.h"

#include "CropMath.h"
#include "PhotoMetadata.h"
#include "ZelvoClient.h"

#include <QColorSpace>

#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace glimmora {

namespace {

void releaseShared(void* info) { delete static_cast<QImage*>(info); }

// A read-only image over a rectangle of `image`'s pixels, keeping `image`
// alive. Any write to it detaches into a copy, as Qt images do.
QImage sharedCut(const QImage& image, const PixelRect& r)
{
    const int bytesPerPixel = image.depth() / 8;
    const uchar* first = image.constBits() + r.y * image.bytesPerLine() + r.x * bytesPerPixel;
    QImage cut(first, int(r.width), int(r.height), image.bytesPerLine(), image.format(), &releaseShared,
               new QImage(image));
    cut.setColorSpace(image.colorSpace());
    if (image.format() == QImage::Format_Indexed8)
        cut.setColorTable(image.colorTable());
    return cut;
}

struct TjFormat {
    int pixelFormat;
    bool ok;
};

TjFormat turboFormatOf(QImage::Format format)
{
    // Qt's 32-bit formats are words 0xAARRGGBB: B, G, R, A in memory on a
    // little-endian machine.
    const bool little = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return {little ? TJPF_BGRX : TJPF_XRGB, true};
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return {TJPF_RGBX, true};
    case QImage::Format_RGB888:
        return {TJPF_RGB, true};
    case QImage::Format_BGR888:
        return {TJPF_BGR, true};
    case QImage::Format_Grayscale8:
        return {TJPF_GRAY, true};
    default:
        return {0, false};
    }
}

// One compressor per thread, kept: a fresh one per photo costs its set-up
// every time. TurboJPEG handles must not be shared between threads.
struct TjHandle {
    tjhandle h = tjInitCompress();
    ~TjHandle()
    {
        if (h)
            tjDestroy(h);
    }
    static tjhandle forThisThread()
    {
        thread_local TjHandle handle;
        return handle.h;
    }
};

} // namespace

QImage applyCropAndZoom(const QImage& image, const std::optional<CropRect>& crop, double zoom)
{
    const CropRect r = captureRect(crop, zoom);
    if (std::abs(r.w - 1) < 0.001 && std::abs(r.h - 1) < 0.001)
        return image;
    if (image.isNull())
        return image;
    const PixelRect p = pixelCropRect(r, image.width(), image.height());
    if (p.x < 0 || p.y < 0 || p.width < 1 || p.height < 1 || p.x + p.width > image.width() ||
        p.y + p.height > image.height())
        return image; // the cut does not fit: used uncut
    if (image.depth() % 8 != 0)
        return image.copy(int(p.x), int(p.y), int(p.width), int(p.height));
    return sharedCut(image, p);
}

CameraPhoto applyCropAndZoom(const CameraPhoto& photo, const std::optional<CropRect>& crop, double zoom)
{
    return CameraPhoto{applyCropAndZoom(photo.image, crop, zoom), photo.orientation};
}

EncodedJpeg::EncodedJpeg(EncodedJpeg&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

EncodedJpeg& EncodedJpeg::operator=(EncodedJpeg&& other) noexcept
{
    if (this != &other) {
        if (data_)
            tjFree(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

EncodedJpeg::~EncodedJpeg()
{
    if (data_)
        tjFree(data_);
}

std::optional<EncodedJpeg> encodeJpeg(const QImage& input, int quality)
{
    if (input.isNull())
        return std::nullopt;
    QImage converted;
    const QImage* image = &input;
    TjFormat format = turboFormatOf(input.format());
    if (!format.ok) {
        converted = input.convertToFormat(input.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        image = &converted;
        format = turboFormatOf(converted.format());
    }
    tjhandle tj = TjHandle::forThisThread();
    if (!tj)
        return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int subsampling = format.pixelFormat == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420;
    const int rc = tjCompress2(tj, image->constBits(), image->width(), int(image->bytesPerLine()), image->height(),
                               format.pixelFormat, &out, &size, subsampling, quality, 0);
    EncodedJpeg jpeg(out, size);
    if (rc != 0 || !out || size == 0)
        return std::nullopt;
    return jpeg;
}

CameraPhoto cropStep(const CameraPhoto& photo, const std::optional<CropRect>& crop, double zoom)
{
    return applyCropAndZoom(photo, crop, zoom);
}

QImage uprightStep(const CameraPhoto& photo) { return orientedUpright(photo.image, photo.orientation); }

std::optional<EncodedJpeg> encodeStep(const QImage& upright) { return encodeJpeg(upright, uploadJpegQuality); }

std::optional<QByteArray> stripStep(const EncodedJpeg& jpeg, const MetadataStripper& strip)
{
    const std::span<const unsigned char> in = jpeg.bytes();
    if (!strip) {
        // Straight into the buffer the upload body is built around: the
        // photo is copied once, here, and never again on its way out.
        QByteArray out = ZelvoClient::photoBuffer(qsizetype(in.size()));
        const std::optional<std::size_t> size = stripPhotoMetadataInto(
            in, std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), std::size_t(out.size())));
        if (!size || *size == 0)
            return std::nullopt;
        out.truncate(qsizetype(*size));
        return out;
    }
    const std::optional<std::vector<unsigned char>> stripped = strip(in);
    if (!stripped || stripped->empty())
        return std::nullopt;
    QByteArray out = ZelvoClient::photoBuffer(qsizetype(stripped->size()));
    std::memcpy(out.data(), stripped->data(), stripped->size());
    return out;
}

PreparedPhoto preparePhoto(const CameraPhoto& photo, const std::optional<CropRect>& crop, double zoom,
                           const MetadataStripper& strip)
{
    const CameraPhoto cut = cropStep(photo, crop, zoom);
    PreparedPhoto out;
    out.upright = uprightStep(cut);
    if (const std::optional<EncodedJpeg> jpeg = encodeStep(out.upright))
        out.bytes = stripStep(*jpeg, strip);
    return out;
}

std::optional<QByteArray> preparePhotoForUpload(const CameraPhoto& photo, const std::optional<CropRect>& crop,
                                                double zoom, const MetadataStripper& strip)
{
    return preparePhoto(photo, crop, zoom, strip).bytes;
}

} // namespace glimmora
