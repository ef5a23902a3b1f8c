#include "DecodeCheck.h"
#include "RenditionFixtures.h"
#include "Renditions.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zelvo::renditions;
namespace fx = zelvo::renditions::fixtures;

namespace {

// Decoded picture, three bytes per pixel with no gap between rows. A `size` of 0 × 0 means the
// decode failed, even if `rgb` was already allocated, so look at `size` before using the pixels.
struct Image {
    Size size;
    std::vector<unsigned char> rgb;
};

Image decodeFull(const fx::Bytes& jpeg)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    Image img;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs) == 0) {
        img.rgb.resize(std::size_t(w) * h * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), img.rgb.data(), w, w * 3, h, TJPF_RGB, TJFLAG_STOPONWARNING) ==
            0)
            img.size = {w, h};
    }
    tjDestroy(tj);
    return img;
}

// Mean colour of one quadrant (0 top left … 3 bottom right): a rendition
// cut from the wrong part of the photo, or mirrored, differs here.
std::array<double, 3> quadrantMean(const Image& img, int q)
{
    // Integer halves keep the reads inside the picture when a side is odd: for width 213 the right
    // quadrants start at 106 and take 106 columns, up to 211, and column 212 is left out.
    const int x0 = (q % 2) * img.size.width / 2, y0 = (q / 2) * img.size.height / 2;
    std::array<double, 3> sum{};
    const int w = img.size.width / 2, h = img.size.height / 2;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int c = 0; c < 3; ++c)
                sum[c] += img.rgb[(std::size_t(y) * img.size.width + x) * 3 + c];
    // Needs a picture at least 2 × 2; with a half side of 0 this would be 0 / 0 and the means NaN.
    for (double& s : sum)
        s /= double(w) * h;
    return sum;
}

} // namespace

TEST(RenditionSize, LongEdgeExactAspectRoundedToNearest)
{
    struct Case {
        Size original;
        int longEdge;
        Size expected;
    } cases[] = {
        {{4000, 3000}, 480, {480, 360}},    {{3000, 4000}, 480, {360, 480}},
        {{2000, 2000}, 1920, {1920, 1920}}, {{1001, 500}, 480, {480, 240}}, // 239.76 rounds up
        {{1000, 333}, 480, {480, 160}},                                     // 159.84 rounds up
        {{1000, 331}, 480, {480, 159}},                                     // 158.88
        {{960, 601}, 480, {480, 301}},                                      // exactly 300.5: halves round up
        {{10000, 1}, 480, {480, 1}},                                        // never below one pixel
        {{1, 10000}, 1920, {1, 1920}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sizeForLongEdge(c.original, c.longEdge), c.expected)
            << c.original.width << "x" << c.original.height << " → " << c.longEdge;
}

TEST(Renditions, RightSizeCleanJpegWithoutMetadata)
{
    struct Case {
        const char* name;
        Size original;
        std::vector<Size> expected; // ascending long edge
    } cases[] = {
        {"landscape", {2400, 1600}, {{320, 213}, {480, 320}, {1920, 1280}}},
        {"portrait", {1600, 2400}, {{213, 320}, {320, 480}, {1280, 1920}}},
        {"square", {2000, 2000}, {{320, 320}, {480, 480}, {1920, 1920}}},
        {"between the sizes", {1000, 750}, {{320, 240}, {480, 360}}},
        {"exactly the grid size", {480, 320}, {{320, 213}}},
        {"smaller than the grid size", {400, 300}, {{320, 240}}},
        {"exactly the thumbnail size", {320, 240}, {}},
        {"smaller than the thumbnail size", {300, 200}, {}},
        // 1/2 decodes to 1920 × 1080 already: the screen size needs no resampling.
        {"scaled decode is the size", {3840, 2160}, {{320, 180}, {480, 270}, {1920, 1080}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testdir::TempDir dir{"renditions"};
        const fx::Bytes original = fx::withMetadataSegments(fx::photoLikeJpeg(c.original.width, c.original.height));
        const std::vector<int> inMarkers = fx::headerMarkers(original);
        ASSERT_EQ(std::count_if(inMarkers.begin(), inMarkers.end(),
                                [](int m) { return m == 0xE1 || m == 0xED || m == 0xFE; }),
                  3);
        fx::writeFile(dir.file("7.jpg"), original);
        const Image full = decodeFull(original);
        ASSERT_EQ(full.size, c.original);

        const RenditionResult r = makeRenditions(dir.file("7.jpg"), dir.str());
        ASSERT_TRUE(r.check.ok) << r.check.detail;
        EXPECT_EQ(r.check.declared, c.original);
        ASSERT_EQ(r.made.size(), c.expected.size());
        std::vector<int> widths;
        for (std::size_t i = 0; i < r.made.size(); ++i) {
            const Rendition& m = r.made[i];
            EXPECT_EQ(m.longEdge, kStandardLongEdges[i]);
            EXPECT_EQ(m.size, c.expected[i]);
            EXPECT_EQ(m.path, dir.file(renditionFileName("7.jpg", m.size.width)));
            widths.push_back(m.size.width);

            const fx::Bytes out = fx::readFile(m.path);
            const Image img = decodeFull(out);
            EXPECT_EQ(img.size, c.expected[i]) << m.path << " does not decode cleanly to its size";
            for (int marker : fx::headerMarkers(out)) {
                EXPECT_NE(marker, 0xE1) << m.path;
                EXPECT_NE(marker, 0xED) << m.path;
                EXPECT_NE(marker, 0xFE) << m.path;
            }
            EXPECT_EQ(fx::headerMarkers(out).front(), 0xD8);
            EXPECT_EQ(fx::headerMarkers(out).back(), 0xDA);
            for (int q = 0; q < 4 && img.size == c.expected[i]; ++q) {
                const auto want = quadrantMean(full, q), got = quadrantMean(img, q);
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(got[ch], want[ch], 4.0) << "quadrant " << q << " channel " << ch;
            }
        }
        std::vector<int> listed;
        for (const RenditionFile& f : listRenditions(dir.str(), "7.jpg"))
            listed.push_back(f.width);
        EXPECT_EQ(listed, widths);
    }
}

TEST(Renditions, GridSizeAveragesFineDetailToGrey)
{
    // The screen size makes the decode full scale, so the grid size is a
    // 5.2:1 resampling in which every output pixel must average its whole
    // footprint: point sampling or a two-tap filter leaves patterns here.
    testdir::TempDir dir{"renditions"};
    fx::writeFile(dir.file("8.jpg"), fx::checkerboardJpeg(2500, 1700));
    const RenditionResult r = makeRenditions(dir.file("8.jpg"), dir.str());
    ASSERT_TRUE(r.check.ok) << r.check.detail;
    ASSERT_EQ(r.made.size(), 3u);
    const Image img = decodeFull(fx::readFile(r.made[1].path));
    ASSERT_EQ(img.size, (Size{480, 326}));
    double sum = 0, sumSq = 0;
    for (unsigned char v : img.rgb) {
        sum += v;
        sumSq += double(v) * v;
    }
    const double n = double(img.rgb.size()), mean = sum / n;
    EXPECT_NEAR(mean, 127.5, 4.0);
    EXPECT_LT(std::sqrt(sumSq / n - mean * mean), 8.0);
}

TEST(Renditions, SameWidthTwiceIsMadeOnce)
{
    // A 1 × N strip is one pixel wide at any size: only the smaller copy is
    // of use to a width request.
    testdir::TempDir dir{"renditions"};
    fx::writeFile(dir.file("3.jpg"), fx::photoLikeJpeg(16, 4000));
    const RenditionResult r = makeRenditions(dir.file("3.jpg"), dir.str());
    ASSERT_TRUE(r.check.ok) << r.check.detail;
    ASSERT_EQ(r.made.size(), 3u); // 16 → 1 at 320, 2 at 480, 8 at 1920
    const fx::Bytes strip = fx::photoLikeJpeg(2, 4000);
    fx::writeFile(dir.file("4.jpg"), strip);
    const RenditionResult s = makeRenditions(dir.file("4.jpg"), dir.str());
    ASSERT_TRUE(s.check.ok) << s.check.detail;
    ASSERT_EQ(s.made.size(), 1u);
    EXPECT_EQ(s.made[0].size, (Size{1, 320}));
    EXPECT_EQ(listRenditions(dir.str(), "4.jpg").size(), 1u);
}

TEST(DecodeCheck, RefusesDataThatDoesNotMatchTheDeclaredSize)
{
    testdir::TempDir dir{"renditions"};
    const fx::Bytes good = fx::photoLikeJpeg(640, 480);
    fx::Bytes forged = good;
    fx::patchSof0Size(forged, 7000, 7000);
    fx::Bytes shrunk = good;
    fx::patchSof0Size(shrunk, 320, 240);
    const fx::Bytes truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    // Padding before the end marker, as some cameras leave: a libjpeg
    // warning ("extraneous bytes before marker 0xd9"), yet every pixel is there.
    fx::Bytes padded = good;
    padded.insert(padded.end() - 2, 40, 0x00);
    const std::string notJpeg = "GIF89a";
    struct Case {
        const char* name;
        fx::Bytes data;
        bool ok;
        Size declared;
    } cases[] = {
        {"good", good, true, {640, 480}},
        {"good with metadata", fx::withMetadataSegments(good), true, {640, 480}},
        {"40 padding bytes before the end marker", padded, true, {640, 480}},
        {"7000 x 7000 header over 640 x 480 data", forged, false, {7000, 7000}},
        {"320 x 240 header over 640 x 480 data", shrunk, false, {320, 240}},
        {"cut in half", truncated, false, {640, 480}},
        {"not a JPEG", fx::Bytes(notJpeg.begin(), notJpeg.end()), false, {0, 0}},
        {"empty", {}, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::writeFile(dir.file("1.jpg"), c.data);
        const DecodeCheck check = fx::checkDecodesToDeclaredSize(dir.file("1.jpg"));
        EXPECT_EQ(check.ok, c.ok) << check.detail;
        EXPECT_EQ(check.declared, c.declared);
        EXPECT_EQ(check.detail.empty(), c.ok) << check.detail;

        // The one-decode path refuses the same files and writes nothing for them.
        const RenditionResult r = makeRenditions(dir.file("1.jpg"), dir.str());
        EXPECT_EQ(r.check.ok, c.ok) << r.check.detail;
        EXPECT_EQ(listRenditions(dir.str(), "1.jpg").size(), c.ok ? 2u : 0u); // 320 and 480 of 640
        for (const RenditionFile& f : listRenditions(dir.str(), "1.jpg"))
            fs::remove(f.path);
    }
    EXPECT_FALSE(fx::checkDecodesToDeclaredSize(dir.file("missing.jpg")).ok);
}

TEST(DecodeCheck, ForgedHeaderReportsPrematureEnd)
{
    testdir::TempDir dir{"renditions"};
    fx::Bytes forged = fx::photoLikeJpeg(640, 480);
    fx::patchSof0Size(forged, 7000, 7000);
    fx::writeFile(dir.file("1.jpg"), forged);
    const DecodeCheck check = fx::checkDecodesToDeclaredSize(dir.file("1.jpg"));
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.detail.find("premature end"), std::string::npos) << check.detail;
}

TEST(DecodeCheck, RefusesHeadersBeyondThePixelLimitBeforeDecoding)
{
    testdir::TempDir dir{"renditions"};
    fx::Bytes huge = fx::photoLikeJpeg(64, 64);
    fx::patchSof0Size(huge, 65000, 65000);
    fx::writeFile(dir.file("1.jpg"), huge);
    const RenditionResult r = makeRenditions(dir.file("1.jpg"), dir.str());
    EXPECT_FALSE(r.check.ok);
    EXPECT_NE(r.check.detail.find("too large"), std::string::npos) << r.check.detail;
}

TEST(RenditionNames, RoundTripAndStrangers)
{
    EXPECT_EQ(renditionFileName("123.jpg", 480), "123.w480.jpg");
    EXPECT_EQ(renditionWidthOf("123.jpg", "123.w480.jpg"), 480);
    EXPECT_EQ(renditionWidthOf("123.jpg", renditionFileName("123.jpg", 1280)), 1280);
    for (const char* stranger : {"123.jpg", "1123.w480.jpg", "123.w.jpg", "123.w480.png", "123.w0480.jpg",
                                 "123.wx80.jpg", "123.w480.jpg.part-Ab12Cd", "23.w480.jpg", "123.w99999999999.jpg"})
        EXPECT_EQ(renditionWidthOf("123.jpg", stranger), std::nullopt) << stranger;

    EXPECT_TRUE(isRenditionTemp("123.w480.jpg.part-Ab12Cd"));
    EXPECT_FALSE(isRenditionTemp("123.w480.jpg"));
    EXPECT_FALSE(isRenditionTemp("123.jpg"));

    testdir::TempDir dir{"renditions"};
    for (const char* name : {"5.jpg", "5.w480.jpg", "5.w1920.jpg", "5.w480.jpg.part-q1w2e3", "6.w480.jpg"})
        fx::writeFile(dir.file(name), {1});
    const auto listed = listRenditions(dir.str(), "5.jpg");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].width, 480);
    EXPECT_EQ(listed[1].path, dir.file("5.w1920.jpg"));
    EXPECT_EQ(removeStaleTemps(dir.str()), 1);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.str()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"5.jpg", "5.w480.jpg", "5.w1920.jpg", "6.w480.jpg"}));
}

TEST(ChooseRendition, SmallestAtLeastTheWidthElseOriginal)
{
    const std::vector<int> landscape{480, 1920}, portrait{270, 1080}, none{}, unsorted{1920, 480};
    struct Case {
        const std::vector<int>& available;
        int requested;
        std::optional<int> expected;
    } cases[] = {
        {landscape, 1, 480},     {landscape, 479, 480}, {landscape, 480, 480}, {landscape, 481, 1920},
        {landscape, 1920, 1920}, {landscape, 1921, {}}, {portrait, 300, 1080}, {portrait, 270, 270},
        {portrait, 1920, {}},    {none, 10, {}},        {unsorted, 200, 480},  {unsorted, 500, 1920},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseRendition(c.available, c.requested), c.expected) << c.requested;
}

TEST(WidthQuery, DigitsOnlyFromOneToTenThousand)
{
    struct Case {
        const char* value;
        std::optional<int> width;
    } cases[] = {
        {"480", 480},
        {"1", 1},
        {"10000", 10000},
        {"0480", 480},
        {"0", {}},
        {"-1", {}},
        {"+5", {}},
        {" 5", {}},
        {"5 ", {}},
        {"5x", {}},
        {"", {}},
        {"10001", {}},
        {"99999999999999999999", {}},
        {"4.5", {}},
        {"0x10", {}},
        {"00000000000000000000480", 480},
        {"٤٨٠", {}},
    };
    for (const Case& c : cases) {
        const WidthQuery q = parseWidthQuery(c.value);
        EXPECT_EQ(q.width, c.width) << '"' << c.value << '"';
        EXPECT_EQ(q.error.empty(), c.width.has_value()) << '"' << c.value << '"';
    }
    EXPECT_EQ(parseWidthQuery("5x").error, "Ungültige Breite: w muss eine ganze Zahl von 1 bis 10000 sein.");
}

TEST(RenditionsCrash, KillMidWayLeavesWholeFilesOrTemps)
{
    testdir::TempDir dir{"renditions"};
    // A photo small enough that writing and syncing are a good share of
    // each run, so that many kills land inside a write.
    fx::writeFile(dir.file("9.jpg"), fx::photoLikeJpeg(1000, 750, 80, 2));
    // One run in this process sets the span in which the kills land.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(makeRenditions(dir.file("9.jpg"), dir.str()).check.ok);
    const auto oneRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    for (const RenditionFile& f : listRenditions(dir.str(), "9.jpg"))
        fs::remove(f.path);

    std::mt19937 rng(20261218);
    std::uniform_int_distribution<long> delay(0, 2 * oneRun.count());
    int tempsSeen = 0, renditionsSeen = 0;
    for (int i = 0; i < 30; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                makeRenditions(dir.file("9.jpg"), dir.str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        for (const auto& e : fs::directory_iterator(dir.str())) {
            const std::string name = e.path().filename().string();
            if (name == "9.jpg")
                continue;
            if (isRenditionTemp(name)) {
                ++tempsSeen;
                continue;
            }
            const auto width = renditionWidthOf("9.jpg", name);
            ASSERT_TRUE(width) << "unexpected file " << name;
            ++renditionsSeen;
            const Image img = decodeFull(fx::readFile(e.path().string()));
            EXPECT_EQ(img.size.width, *width) << name << " is not a whole JPEG after kill " << i;
        }
        removeStaleTemps(dir.str());
    }
    for (const auto& e : fs::directory_iterator(dir.str()))
        EXPECT_FALSE(isRenditionTemp(e.path().filename().string()));
    EXPECT_GT(renditionsSeen, 0);
    std::cout << "one run " << oneRun.count() << " us; kills left " << tempsSeen << " temp files and " << renditionsSeen
              << " renditions\n";
}
