// The renditions' decode (TurboJPEG) against a second opinion through
// libjpeg's own API, on a table of made-up photos and on the metadata
// stripper's fuzzing corpus: both refuse the same photos.
#include "DecodeCheck.h"
#include "RenditionFixtures.h"
#include "Renditions.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using namespace zelvo::renditions;
namespace fx = zelvo::renditions::fixtures;
namespace gt = glimmora::testing;

namespace {

// The decode the renditions are made from (TurboJPEG): with no sizes asked
// for it decodes at 1/8 and writes nothing.
DecodeCheck turboCheck(const std::string& path, const std::string& dir)
{
    return makeRenditions(path, dir, std::span<const int>{}).check;
}

fx::Bytes encodeWith(int pixelFormat, int subsampling)
{
    const int w = 200, h = 120, channels = tjPixelSize[pixelFormat];
    std::vector<unsigned char> pixels(std::size_t(w) * h * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7 % 251);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, pixels.data(), w, 0, h, pixelFormat, &out, &size, subsampling, 90, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    fx::Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

std::size_t findMarker(const fx::Bytes& jpeg, unsigned char marker)
{
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker)
            return i;
    throw std::runtime_error("no such marker");
}

fx::Bytes inserted(fx::Bytes jpeg, std::size_t at, std::size_t count)
{
    jpeg.insert(jpeg.begin() + std::ptrdiff_t(at), count, 0x00);
    return jpeg;
}

// Overwrites the size in the frame header, baseline or progressive.
fx::Bytes resized(fx::Bytes jpeg, int width, int height)
{
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
            jpeg[i + 6] = static_cast<unsigned char>(height);
            jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(width);
            return jpeg;
        }
    throw std::runtime_error("no frame header");
}

} // namespace

TEST(DecodeCheck, TheRenditionDecodeAgreesWithLibjpeg)
{
    const fx::Bytes good = fx::photoLikeJpeg(640, 480);
    // Many read chunks, so the decoder waits for the body mid-scan.
    const fx::Bytes large = fx::photoLikeJpeg(2400, 1800);
    const fx::Bytes restarts = gt::encodeJpegWithRestarts(640, 480, 1);
    const fx::Bytes progressive = gt::encodeJpeg({.width = 640, .height = 480, .progressive = true, .noise = true});
    const std::string gif = "GIF89a";
    struct Case {
        const char* name;
        fx::Bytes data;
        bool ok;
        // False where the check is stricter than the TurboJPEG decode, which
        // judges only the first warning of a decode.
        bool turboAgrees = true;
    } cases[] = {
        {"good", good, true},
        {"good with metadata", fx::withMetadataSegments(good), true},
        {"4 MP", large, true},
        {"4 MP cut short", fx::Bytes(large.begin(), large.end() - 5000), false},
        {"4 MP header over 640 x 480 data", resized(good, 2400, 1800), false},
        {"exiv2's metadata", gt::addMetadataWithExiv2(good), true},
        {"restart markers", restarts, true},
        {"progressive", progressive, true},
        {"grayscale", encodeWith(TJPF_GRAY, TJSAMP_GRAY), true},
        {"4:4:4", encodeWith(TJPF_RGB, TJSAMP_444), true},
        {"CMYK: no renditions can be made", encodeWith(TJPF_CMYK, TJSAMP_444), false},
        {"40 padding bytes before the end marker", inserted(good, good.size() - 2, 40), true},
        {"2000 padding bytes before the end marker", inserted(good, good.size() - 2, 2000), false},
        {"padding before a restart marker", inserted(restarts, findMarker(restarts, 0xD0), 10), true},
        {"padding in the header", inserted(good, findMarker(good, 0xDB), 5), false},
        {"7000 x 7000 header over 640 x 480 data", resized(good, 7000, 7000), false},
        {"320 x 240 header over 640 x 480 data", resized(good, 320, 240), false},
        {"forged progressive header", resized(progressive, 6400, 4800), false},
        {"padding before a restart marker, then a forged height",
         resized(inserted(restarts, findMarker(restarts, 0xD0), 10), 640, 4800), false, false},
        {"65000 x 65000 header", resized(fx::photoLikeJpeg(64, 64), 65000, 65000), false},
        {"cut in half", fx::Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)), false},
        {"cut in the header", fx::Bytes(good.begin(), good.begin() + 100), false},
        {"progressive cut in half",
         fx::Bytes(progressive.begin(), progressive.begin() + std::ptrdiff_t(progressive.size() / 2)), false},
        {"not a JPEG", fx::Bytes(gif.begin(), gif.end()), false},
        {"the start marker alone", {0xFF, 0xD8}, false},
        {"empty", {}, false},
    };
    testdir::TempDir dir{"renditions"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::writeFile(dir.file("whole.jpg"), c.data);
        const DecodeCheck whole = fx::checkDecodesToDeclaredSize(dir.file("whole.jpg"));
        EXPECT_EQ(whole.ok, c.ok) << whole.detail;
        EXPECT_EQ(whole.detail.empty(), whole.ok) << whole.detail;
        const DecodeCheck inMemory = fx::checkDecodesToDeclaredSize(c.data);
        EXPECT_EQ(inMemory.ok, whole.ok);
        EXPECT_EQ(inMemory.detail, whole.detail);
        const DecodeCheck turbo = turboCheck(dir.file("whole.jpg"), dir.str());
        if (c.turboAgrees) {
            EXPECT_EQ(turbo.ok, c.ok) << turbo.detail;
            if (turbo.ok) {
                EXPECT_EQ(turbo.declared, whole.declared);
            }
        }
    }
}

TEST(DecodeCheck, TheRenditionDecodeAgreesWithLibjpegOnTheMetadataCorpus)
{
    // Odd and broken files the metadata stripper was fuzzed with.
    testdir::TempDir dir{"renditions"};
    int files = 0, accepted = 0;
    for (const auto& e : fs::directory_iterator(PHOTOMETA_CORPUS)) {
        SCOPED_TRACE(e.path().filename().string());
        const DecodeCheck turbo = turboCheck(e.path().string(), dir.str());
        const DecodeCheck whole = fx::checkDecodesToDeclaredSize(e.path().string());
        EXPECT_EQ(whole.ok, turbo.ok) << whole.detail << " / " << turbo.detail;
        ++files;
        accepted += whole.ok;
    }
    // Both verdicts occur, or the comparison says little.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, files);
}
