#include "Upright.h"
#include "TurboJpegHandles.h"

#include <DurableFile.h>
#include <libheif/heif.h>
#include <turbojpeg.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zelvo::renditions {
namespace {

std::string tjText(tjhandle h) { return std::string("error: ") + tjGetErrorStr2(h); }

// EXIF orientation → the transform that makes the picture upright.
int transformFor(int orientation)
{
    switch (orientation) {
    case 2:
        return TJXOP_HFLIP;
    case 3:
        return TJXOP_ROT180;
    case 4:
        return TJXOP_VFLIP;
    case 5:
        return TJXOP_TRANSPOSE;
    case 6:
        return TJXOP_ROT90;
    case 7:
        return TJXOP_TRANSVERSE;
    case 8:
        return TJXOP_ROT270;
    default:
        return TJXOP_NONE;
    }
}

// RGB pixels of w × h turned by `orientation`; w and h become the new size.
std::vector<unsigned char> orient(const std::vector<unsigned char>& in, int& w, int& h, int orientation)
{
    if (orientation < 2 || orientation > 8)
        return in;
    const int W = w, H = h;
    const bool swap = orientation >= 5;
    const int ow = swap ? H : W, oh = swap ? W : H;
    std::vector<unsigned char> out(in.size());
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2:
                sx = W - 1 - x;
                sy = y;
                break;
            case 3:
                sx = W - 1 - x;
                sy = H - 1 - y;
                break;
            case 4:
                sx = x;
                sy = H - 1 - y;
                break;
            case 5:
                sx = y;
                sy = x;
                break;
            case 6:
                sx = y;
                sy = H - 1 - x;
                break;
            case 7:
                sx = W - 1 - y;
                sy = H - 1 - x;
                break;
            case 8:
                sx = W - 1 - y;
                sy = x;
                break;
            }
            std::memcpy(&out[(std::size_t(y) * ow + x) * 3], &in[(std::size_t(sy) * W + sx) * 3], 3);
        }
    }
    w = ow;
    h = oh;
    return out;
}

bool encodeRgb(const std::vector<unsigned char>& rgb, int w, int h, std::vector<unsigned char>& out,
               std::string& detail)
{
    TjHandle tj(tjInitCompress());
    TjBuffer o;
    if (!tj.handle ||
        tjCompress2(tj.handle, rgb.data(), w, w * 3, h, TJPF_RGB, &o.data, &o.size, TJSAMP_420, kConvertedQuality,
                    TJFLAG_ACCURATEDCT) != 0) {
        detail = tj.handle ? tjText(tj.handle) : "error: cannot start the JPEG encoder";
        return false;
    }
    out.assign(o.data, o.data + o.size);
    return true;
}

// An Adobe APP14 segment before the frame: Photoshop's CMYK is stored inverted.
bool hasAdobeSegment(std::span<const unsigned char> jpeg)
{
    static const unsigned char id[] = {0xFF, 0xEE};
    const std::size_t end = std::min<std::size_t>(jpeg.size(), 256 * 1024);
    for (std::size_t i = 0; i + 9 < end; ++i)
        if (jpeg[i] == id[0] && jpeg[i + 1] == id[1] && std::memcmp(&jpeg[i + 4], "Adobe", 5) == 0)
            return true;
    return false;
}

UprightBytes fromHeif(std::span<const unsigned char> input)
{
    UprightBytes r;
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    heif_error e = heif_context_read_from_memory_without_copy(ctx.get(), input.data(), input.size(), nullptr);
    if (e.code != heif_error_Ok) {
        r.detail = std::string("error: HEIF: ") + e.message;
        return r;
    }
    heif_image_handle* rawHandle = nullptr;
    e = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
    if (e.code != heif_error_Ok) {
        r.detail = std::string("error: HEIF: ") + e.message;
        return r;
    }
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle,
                                                                                    heif_image_handle_release);
    const int64_t pixels =
        int64_t(heif_image_handle_get_width(handle.get())) * heif_image_handle_get_height(handle.get());
    if (pixels <= 0 || pixels > kMaxPixels) {
        r.detail = "error: HEIF: declared size is too large";
        return r;
    }
    // Without options the decoder applies the file's own rotation and
    // mirroring (irot, imir) and its crop.
    heif_image* rawImage = nullptr;
    e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    if (e.code != heif_error_Ok) {
        r.detail = std::string("error: HEIF: ") + e.message;
        return r;
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || w <= 0 || h <= 0) {
        r.detail = "error: HEIF: no pixels";
        return r;
    }
    std::vector<unsigned char> rgb(std::size_t(w) * std::size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        std::memcpy(&rgb[std::size_t(y) * std::size_t(w) * 3], plane + std::size_t(y) * std::size_t(stride),
                    std::size_t(w) * 3);
    image.reset();
    if (!encodeRgb(rgb, w, h, r.jpeg, r.detail))
        return r;
    r.ok = r.changed = true;
    return r;
}

} // namespace

bool isHeif(std::span<const unsigned char> h)
{
    if (h.size() < 12 || std::memcmp(h.data() + 4, "ftyp", 4) != 0)
        return false;
    static constexpr const char* kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"};
    for (const char* b : kBrands)
        if (std::memcmp(h.data() + 8, b, 4) == 0)
            return true;
    return false;
}

UprightBytes uprightJpeg(std::span<const unsigned char> input, int orientation)
{
    if (isHeif(input))
        return fromHeif(input);
    UprightBytes r;
    TjHandle tj(tjInitDecompress());
    int w = 0, h = 0, subsamp = 0, cs = 0;
    if (!tj.handle || tjDecompressHeader3(tj.handle, input.data(), input.size(), &w, &h, &subsamp, &cs) != 0) {
        r.detail = tj.handle ? tjText(tj.handle) : "error: cannot start the JPEG decoder";
        return r;
    }
    if (int64_t(w) * h <= 0 || int64_t(w) * h > kMaxPixels) {
        r.detail = "error: declared size is too large";
        return r;
    }
    const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
    const int op = transformFor(orientation);
    if (!cmyk && op == TJXOP_NONE) {
        r.ok = true;
        return r;
    }
    if (!cmyk) {
        // Lossless: the DCT blocks are moved, not decoded. Only whole MCUs
        // can move, so a size that is no multiple of them is done in pixels.
        TjHandle tx(tjInitTransform());
        tjtransform t{};
        t.op = op;
        t.options = TJXOPT_PERFECT;
        TjBuffer o;
        if (tx.handle && tjTransform(tx.handle, input.data(), input.size(), 1, &o.data, &o.size, &t, 0) == 0) {
            r.jpeg.assign(o.data, o.data + o.size);
            r.ok = r.changed = true;
            return r;
        }
    }
    std::vector<unsigned char> rgb(std::size_t(w) * std::size_t(h) * 3);
    if (cmyk) {
        // TurboJPEG gives CMYK as stored; the colour is ours to make, by the
        // naive formula (no ICC profile is applied).
        std::vector<unsigned char> ink(std::size_t(w) * std::size_t(h) * 4);
        if (tjDecompress2(tj.handle, input.data(), input.size(), ink.data(), w, w * 4, h, TJPF_CMYK, 0) != 0 &&
            tjGetErrorCode(tj.handle) != TJERR_WARNING) {
            r.detail = tjText(tj.handle);
            return r;
        }
        const bool inverted = hasAdobeSegment(input);
        for (std::size_t i = 0, n = std::size_t(w) * std::size_t(h); i < n; ++i) {
            unsigned c = ink[i * 4], m = ink[i * 4 + 1], y = ink[i * 4 + 2], k = ink[i * 4 + 3];
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            // Stored inverted, each value is already 255 − ink.
            rgb[i * 3] = static_cast<unsigned char>(c * k / 255);
            rgb[i * 3 + 1] = static_cast<unsigned char>(m * k / 255);
            rgb[i * 3 + 2] = static_cast<unsigned char>(y * k / 255);
        }
    } else if (tjDecompress2(tj.handle, input.data(), input.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) != 0 &&
               tjGetErrorCode(tj.handle) != TJERR_WARNING) {
        r.detail = tjText(tj.handle);
        return r;
    }
    rgb = orient(rgb, w, h, orientation);
    if (!encodeRgb(rgb, w, h, r.jpeg, r.detail))
        return r;
    r.ok = r.changed = true;
    return r;
}

UprightResult makeUpright(const std::string& path, int orientation)
{
    UprightResult result;
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            result.detail = "error: cannot open " + path;
            return result;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    UprightBytes r = uprightJpeg(bytes, orientation);
    result.ok = r.ok;
    result.changed = r.changed;
    result.detail = std::move(r.detail);
    if (r.ok && r.changed) {
        const std::filesystem::path p(path);
        files::writeDurably(p.parent_path().string(), p.filename().string(), p.filename().string() + ".upright-",
                            r.jpeg.data(), r.jpeg.size());
        result.jpeg = std::move(r.jpeg);
    }
    return result;
}

} // namespace zelvo::renditions
