#include "Renditions.h"

#include "TolerableWarnings.h"
#include "TurboJpegHandles.h"

#include <pixman.h>
#include <turbojpeg.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <DurableFile.h>
#include <memory>

namespace zelvo::renditions {
namespace {

namespace fs = std::filesystem;

std::string tjMessage(tjhandle h)
{
    const bool warning = tjGetErrorCode(h) == TJERR_WARNING;
    return std::string(warning ? "warning: " : "error: ") + tjGetErrorStr2(h);
}

// The original is read whole: TurboJPEG wants it in memory, and uploads are
// a few megabytes.
bool readFile(const std::string& path, std::vector<unsigned char>& out, std::string& detail)
{
    // One read of the known size: a byte-wise copy costs as much as a third
    // of the decode check.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        detail = "cannot open " + path;
        return false;
    }
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (size < 0 || !in) {
        detail = "cannot read " + path;
        return false;
    }
    out.resize(std::size_t(size));
    if (!in.read(reinterpret_cast<char*>(out.data()), size)) {
        detail = "cannot read " + path;
        return false;
    }
    return true;
}

// TurboJPEG's DCT scaling: only the factors that shrink by whole powers of
// two keep the decode cheap and the IDCT exact.
constexpr tjscalingfactor kFactors[] = {{1, 8}, {1, 4}, {1, 2}, {1, 1}};

tjscalingfactor factorFor(Size original, Size atLeast)
{
    for (const tjscalingfactor& f : kFactors) {
        if (TJSCALED(original.width, f) >= atLeast.width && TJSCALED(original.height, f) >= atLeast.height)
            return f;
    }
    return {1, 1};
}

struct Decoded {
    DecodeCheck check;
    Size size;                         // of pixels, after scaling
    std::vector<std::uint32_t> pixels; // BGRX in memory, i.e. pixman's x8r8g8b8
};

// Reads the header, then decodes everything at the smallest factor that still
// gives `atLeast`. A fatal error or a warning that means pixels were made up
// refuses the photo (see tolerableWarning).
Decoded decode(const std::string& path, std::span<const unsigned char> jpeg, const std::function<Size(Size)>& neededFor)
{
    Decoded d;
    TjHandle tj(tjInitDecompress());
    if (!tj.handle) {
        d.check.detail = "error: cannot start the JPEG decoder";
        return d;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (jpeg.empty() || tjDecompressHeader3(tj.handle, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace) != 0) {
        d.check.detail = jpeg.empty() ? "error: " + path + " is empty" : tjMessage(tj.handle);
        return d;
    }
    d.check.declared = {w, h};
    if (w <= 0 || h <= 0 || std::int64_t(w) * h > kMaxPixels) {
        d.check.detail = "error: declared size " + std::to_string(w) + " x " + std::to_string(h) + " is too large";
        return d;
    }
    const tjscalingfactor f = factorFor(d.check.declared, neededFor(d.check.declared));
    d.size = {TJSCALED(w, f), TJSCALED(h, f)};
    d.pixels.resize(std::size_t(d.size.width) * std::size_t(d.size.height));
    if (tjDecompress2(tj.handle, jpeg.data(), jpeg.size(), reinterpret_cast<unsigned char*>(d.pixels.data()),
                      d.size.width, d.size.width * 4, d.size.height, TJPF_BGRX, 0) != 0 &&
        !(tjGetErrorCode(tj.handle) == TJERR_WARNING && tolerableWarning(tjGetErrorStr2(tj.handle)))) {
        d.check.detail = tjMessage(tj.handle);
        d.pixels.clear();
        return d;
    }
    d.check.ok = true;
    return d;
}

struct PixmanImage {
    explicit PixmanImage(pixman_image_t* i) : image(i) {}
    ~PixmanImage()
    {
        if (image)
            pixman_image_unref(image);
    }
    PixmanImage(const PixmanImage&) = delete;
    PixmanImage& operator=(const PixmanImage&) = delete;
    pixman_image_t* image;
};

// Area averaging (a box reconstruction under a box sample the size of one
// output pixel): every source pixel counts by the share of the output pixel
// it covers, so nothing aliases at 4–8× and, unlike Lanczos, no ringing is
// added around the JPEG's own block edges. Separate x and y scales make the
// output exactly the asked size whatever the rounding of the short edge.
//
// Below a reduction of 4/3 a bilinear tap pair already covers each output
// pixel's footprint, so it is used there instead.
constexpr double kBilinearUpTo = 4.0 / 3.0;

std::vector<std::uint32_t> downscale(const Decoded& src, Size to)
{
    std::vector<std::uint32_t> out(std::size_t(to.width) * std::size_t(to.height));
    PixmanImage s(pixman_image_create_bits(PIXMAN_x8r8g8b8, src.size.width, src.size.height,
                                           const_cast<std::uint32_t*>(src.pixels.data()), src.size.width * 4));
    PixmanImage d(pixman_image_create_bits(PIXMAN_x8r8g8b8, to.width, to.height, out.data(), to.width * 4));
    if (!s.image || !d.image)
        throw std::bad_alloc();
    const double sx = double(src.size.width) / to.width;
    const double sy = double(src.size.height) / to.height;
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(s.image, &t);
    // Edge pixels repeat outward, so the border is not averaged with black.
    pixman_image_set_repeat(s.image, PIXMAN_REPEAT_PAD);
    if (std::max(sx, sy) < kBilinearUpTo) {
        // Close to 1:1 (the screen size from a scaled decode) bilinear
        // touches every source pixel already, and pixman has SIMD paths
        // for it that are several times faster than the convolution.
        pixman_image_set_filter(s.image, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    } else {
        int nParams = 0;
        pixman_fixed_t* params = pixman_filter_create_separable_convolution(
            &nParams, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX,
            PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
        if (!params)
            throw std::bad_alloc();
        const bool set = pixman_image_set_filter(s.image, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, nParams);
        std::free(params);
        if (!set)
            throw std::bad_alloc();
    }
    pixman_image_composite32(PIXMAN_OP_SRC, s.image, nullptr, d.image, 0, 0, 0, 0, 0, 0, to.width, to.height);
    return out;
}

TjBuffer encode(const std::vector<std::uint32_t>& pixels, Size size)
{
    TjHandle tj(tjInitCompress());
    if (!tj.handle)
        throw std::runtime_error("cannot start the JPEG encoder");
    TjBuffer jpeg;
    if (tjCompress2(tj.handle, reinterpret_cast<const unsigned char*>(pixels.data()), size.width, size.width * 4,
                    size.height, TJPF_BGRX, &jpeg.data, &jpeg.size, TJSAMP_420, kJpegQuality, 0) != 0)
        throw std::runtime_error("JPEG encoding failed: " + std::string(tjGetErrorStr2(tj.handle)));
    return jpeg;
}

constexpr std::string_view kTempMarker = ".part-";

// Splits "123.jpg" into "123" and ".jpg"; a name without a dot has no
// extension.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

bool allDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool tolerableWarning(std::string_view m)
{
    static constexpr std::string_view kSkipped = " extraneous bytes before marker";
    if (const auto at = m.find(kSkipped); at != std::string_view::npos) {
        if (at == 0)
            return false;
        const auto start = m.find_last_not_of("0123456789", at - 1) + 1;
        unsigned long count = 0;
        const auto [end, ec] = std::from_chars(m.data() + start, m.data() + at, count);
        return ec == std::errc() && end == m.data() + at && count <= kMaxSkippedBytes;
    }
    static constexpr std::string_view kHarmless[] = {"unknown JFIF revision", "Unknown Adobe color transform",
                                                     "bad ICC marker"};
    for (std::string_view h : kHarmless)
        if (m.find(h) != std::string_view::npos)
            return true;
    return false;
}

Size sizeForLongEdge(Size original, int longEdge)
{
    auto scaleShort = [&](int shortEdge, int longOriginal) {
        // Nearest pixel, halves up, in integers so no float edge case decides.
        const std::int64_t num = 2 * std::int64_t(shortEdge) * longEdge + longOriginal;
        return std::max<int>(1, int(num / (2 * std::int64_t(longOriginal))));
    };
    if (original.width >= original.height)
        return {longEdge, scaleShort(original.height, original.width)};
    return {scaleShort(original.width, original.height), longEdge};
}

RenditionResult makeRenditions(const std::string& originalPath, const std::string& outputDir,
                               std::span<const int> longEdges)
{
    RenditionResult result;
    std::vector<unsigned char> jpeg;
    if (!readFile(originalPath, jpeg, result.check.detail))
        return result;

    std::vector<int> targets(longEdges.begin(), longEdges.end());
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

    // The decode is sized for the largest target the original can give.
    auto wanted = [&](Size original) {
        std::vector<std::pair<int, Size>> out;
        const int longOriginal = std::max(original.width, original.height);
        for (int edge : targets) {
            if (edge <= 0 || edge >= longOriginal)
                continue;
            const Size s = sizeForLongEdge(original, edge);
            if (!out.empty() && out.back().second.width == s.width)
                continue;
            out.emplace_back(edge, s);
        }
        return out;
    };
    std::vector<std::pair<int, Size>> plan;
    Decoded decoded = decode(originalPath, jpeg, [&](Size original) {
        plan = wanted(original);
        return plan.empty() ? Size{1, 1} : plan.back().second;
    });
    result.check = decoded.check;
    if (!result.check.ok)
        return result;
    jpeg = {};

    const std::string photoName = fs::path(originalPath).filename().string();
    for (const auto& [edge, size] : plan) {
        const TjBuffer out =
            decoded.size == size ? encode(decoded.pixels, size) : encode(downscale(decoded, size), size);
        const std::string name = renditionFileName(photoName, size.width);
        files::writeDurably(outputDir, name, name + std::string(kTempMarker), out.data, out.size);
        result.made.push_back({edge, size, outputDir + "/" + name});
    }
    return result;
}

std::string renditionFileName(std::string_view photoFileName, int width)
{
    const auto [stem, ext] = splitExtension(photoFileName);
    return std::string(stem) + ".w" + std::to_string(width) + std::string(ext);
}

std::optional<int> renditionWidthOf(std::string_view photoFileName, std::string_view fileName)
{
    const auto [stem, ext] = splitExtension(photoFileName);
    const std::string prefix = std::string(stem) + ".w";
    if (fileName.size() <= prefix.size() + ext.size() || !fileName.starts_with(prefix) || !fileName.ends_with(ext))
        return std::nullopt;
    const std::string_view digits = fileName.substr(prefix.size(), fileName.size() - prefix.size() - ext.size());
    if (!allDigits(digits) || digits.front() == '0')
        return std::nullopt;
    int width = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return width;
}

std::vector<RenditionFile> listRenditions(const std::string& dir, std::string_view photoFileName)
{
    std::vector<RenditionFile> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (const auto width = renditionWidthOf(photoFileName, name))
            out.push_back({*width, e.path().string()});
    }
    std::sort(out.begin(), out.end(), [](const RenditionFile& a, const RenditionFile& b) { return a.width < b.width; });
    return out;
}

bool isRenditionTemp(std::string_view fileName)
{
    const auto at = fileName.rfind(kTempMarker);
    return at != std::string_view::npos && at > 0 && fileName.size() == at + kTempMarker.size() + 6;
}

int removeStaleTemps(const std::string& dir)
{
    int removed = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!isRenditionTemp(e.path().filename().string()))
            continue;
        std::error_code rm;
        if (fs::remove(e.path(), rm))
            ++removed;
    }
    return removed;
}

std::optional<int> chooseRendition(std::span<const int> availableWidths, int requestedWidth)
{
    std::optional<int> best;
    for (int w : availableWidths) {
        if (w >= requestedWidth && (!best || w < *best))
            best = w;
    }
    return best;
}

WidthQuery parseWidthQuery(std::string_view value)
{
    static const std::string kError =
        "Ungültige Breite: w muss eine ganze Zahl von 1 bis " + std::to_string(kMaxRequestedWidth) + " sein.";
    if (!allDigits(value))
        return {std::nullopt, kError};
    // Leading zeros are still a number; the length bound after them keeps
    // the conversion from overflowing.
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
    if (value.empty() || value.size() > 5)
        return {std::nullopt, kError};
    int width = 0;
    std::from_chars(value.data(), value.data() + value.size(), width);
    if (width < 1 || width > kMaxRequestedWidth)
        return {std::nullopt, kError};
    return {width, {}};
}

} // namespace zelvo::renditions
