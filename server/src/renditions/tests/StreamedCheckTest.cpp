#include "RenditionFixtures.h"
#include "Renditions.h"
#include "StreamedCheck.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zelvo::renditions;
namespace fx = zelvo::renditions::fixtures;
namespace gt = glimmora::testing;

namespace {

// Writes `jpeg` to `path` in irregular pieces, from one byte to tens of
// kilobytes, announcing each to a StreamedCheck reading the file meanwhile;
// now and then the writer pauses so that the decoder catches up and waits
// in the middle of a segment.
DecodeCheck streamed(const std::string& path, const fx::Bytes& jpeg, std::uint32_t seed)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    const auto check = StreamedCheck::start(fd);
    if (!check)
        throw std::runtime_error("the check did not start");
    static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 333, 4096, 9001, 70000};
    std::mt19937 rng(seed);
    std::size_t at = 0;
    while (at < jpeg.size()) {
        const std::size_t n = std::min(kPieces[rng() % std::size(kPieces)], jpeg.size() - at);
        if (::write(fd, jpeg.data() + at, n) != ssize_t(n))
            throw std::runtime_error("short write");
        at += n;
        check->grew(std::int64_t(at));
        if (rng() % 6 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd); // the decoder reads its own copy of the descriptor
    check->end(std::int64_t(at));
    return check->result();
}

// The decode the renditions are made from (TurboJPEG), which the check
// refused by before it read through libjpeg: with no sizes asked for it
// decodes at 1/8 and writes nothing.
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

TEST(StreamedCheck, SameVerdictAsTheWholeFileCheckAndTheRenditionDecode)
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
    fx::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::writeFile(dir.file("whole.jpg"), c.data);
        const DecodeCheck whole = checkDecodesToDeclaredSize(dir.file("whole.jpg"));
        EXPECT_EQ(whole.ok, c.ok) << whole.detail;
        EXPECT_EQ(whole.detail.empty(), whole.ok) << whole.detail;
        const DecodeCheck inMemory = checkDecodesToDeclaredSize(c.data);
        EXPECT_EQ(inMemory.ok, whole.ok);
        EXPECT_EQ(inMemory.detail, whole.detail);
        const DecodeCheck turbo = turboCheck(dir.file("whole.jpg"), dir.path());
        if (c.turboAgrees) {
            EXPECT_EQ(turbo.ok, c.ok) << turbo.detail;
            if (turbo.ok) {
                EXPECT_EQ(turbo.declared, whole.declared);
            }
        }
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const DecodeCheck s = streamed(dir.file("streamed.jpg"), c.data, seed);
            EXPECT_EQ(s.ok, whole.ok) << "seed " << seed << ": " << s.detail;
            EXPECT_EQ(s.declared, whole.declared) << "seed " << seed;
            EXPECT_EQ(s.detail, whole.detail) << "seed " << seed;
        }
    }
}

TEST(StreamedCheck, SameVerdictAsTheRenditionDecodeOnTheMetadataCorpus)
{
    // Odd and broken files the metadata stripper was fuzzed with.
    fx::TempDir dir;
    int files = 0, accepted = 0;
    for (const auto& e : fs::directory_iterator(PHOTOMETA_CORPUS)) {
        SCOPED_TRACE(e.path().filename().string());
        const fx::Bytes data = fx::readFile(e.path().string());
        const DecodeCheck turbo = turboCheck(e.path().string(), dir.path());
        const DecodeCheck whole = checkDecodesToDeclaredSize(e.path().string());
        EXPECT_EQ(whole.ok, turbo.ok) << whole.detail << " / " << turbo.detail;
        const DecodeCheck s = streamed(dir.file("streamed.jpg"), data, std::uint32_t(files));
        EXPECT_EQ(s.ok, whole.ok) << s.detail;
        EXPECT_EQ(s.detail, whole.detail);
        ++files;
        accepted += whole.ok;
    }
    // Both verdicts occur, or the comparison says little.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, files);
}

TEST(StreamedCheck, AForgedHeaderIsRefusedBeforeTheBodyEnds)
{
    // The data under a 7000 x 7000 header runs out at its end marker, which
    // the decoder reaches while the body (trailing bytes here) goes on.
    fx::Bytes body = resized(fx::photoLikeJpeg(640, 480), 7000, 7000);
    body.resize(body.size() + 100'000, 0);
    fx::TempDir dir;
    const int fd = ::open(dir.file("1.jpg").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto check = StreamedCheck::start(fd);
    ASSERT_TRUE(check);
    ASSERT_EQ(::write(fd, body.data(), body.size()), ssize_t(body.size()));
    ::close(fd);
    check->grew(std::int64_t(body.size()));
    DecodeCheck verdict;
    ASSERT_TRUE(fx::returnsWithin(std::chrono::seconds(10), [&] { verdict = check->result(); }))
        << "the verdict waited for the end of the body";
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.declared, (Size{7000, 7000}));
    EXPECT_NE(verdict.detail.find("premature end"), std::string::npos) << verdict.detail;
    check->end(std::int64_t(body.size()));
}

// The process's peak resident memory, in KiB.
long peakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

TEST(StreamedCheck, AHugeForgedHeaderCostsOnlyScaledRows)
{
    // 65000 x 1840 is just under kMaxPixels: its picture would be 480 MB, or
    // 7.5 MB at 1/8 scale. The check holds scaled rows only.
    const fx::Bytes forged = resized(fx::photoLikeJpeg(640, 480), 65000, 1840);
    fx::TempDir dir;
    fx::writeFile(dir.file("1.jpg"), forged);
    // Freed memory goes back first, or the check could reuse resident pages
    // of earlier tests unseen.
    ::malloc_trim(0);
    ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5") << "cannot reset the peak memory";
    const long before = peakRssKiB();
    ASSERT_GT(before, 0);
    const DecodeCheck whole = checkDecodesToDeclaredSize(dir.file("1.jpg"));
    const DecodeCheck s = streamed(dir.file("2.jpg"), forged, 7);
    EXPECT_FALSE(whole.ok);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.declared, (Size{65000, 1840}));
    const long grown = peakRssKiB() - before;
    RecordProperty("peak_rss_growth_kib", std::to_string(grown));
    EXPECT_LT(grown, 4 * 1024);
}

TEST(StreamedCheck, ABodyThatStopsOrIsAbandonedEndsTheDecoder)
{
    const fx::Bytes good = fx::photoLikeJpeg(1600, 1200);
    fx::TempDir dir;
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned half-way" : "ended half-way");
        const int fd = ::open(dir.file("1.jpg").c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        auto check = StreamedCheck::start(fd);
        ASSERT_TRUE(check);
        const std::size_t half = good.size() / 2;
        ASSERT_EQ(::write(fd, good.data(), half), ssize_t(half));
        check->grew(std::int64_t(half));
        ::close(fd);
        // The decoder is now waiting for bytes that never come.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (abandoned)
            check->abandon();
        else
            check->end(std::int64_t(half));
        DecodeCheck verdict;
        ASSERT_TRUE(fx::returnsWithin(std::chrono::seconds(10), [&] { verdict = check->result(); }));
        EXPECT_FALSE(verdict.ok);
        if (!abandoned) {
            EXPECT_NE(verdict.detail.find("Premature end"), std::string::npos) << verdict.detail;
        }
        // Dropped while still waiting: the destructor abandons and joins.
        const int again = ::open(dir.file("1.jpg").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(again, 0);
        auto waiting = StreamedCheck::start(again);
        ::close(again);
        ASSERT_TRUE(waiting);
        waiting->grew(std::int64_t(half));
        ASSERT_TRUE(fx::returnsWithin(std::chrono::seconds(10), [&] { waiting.reset(); }));
    }
}
