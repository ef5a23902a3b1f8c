// The card layout with the real fonts: fit decisions, and the PDF read back
// with poppler's tools as the print shop will read it.

#include "CardLayout.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using zelvo::cards::CardAddress;
using zelvo::cards::CardFitResult;
using zelvo::cards::CardFont;
using zelvo::cards::cardFonts;
using zelvo::cards::CardGeometry;
using zelvo::cards::CardInputError;
using zelvo::cards::CardLayoutEngine;
using zelvo::cards::CardPrintJob;
namespace fs = std::filesystem;

const CardLayoutEngine& engine()
{
    static const CardLayoutEngine e(CARD_FONT_DIR);
    return e;
}

std::string repeatLines(int n, const std::string& line)
{
    std::string t;
    for (int i = 0; i < n; ++i)
        t += (i ? "\n" : "") + line;
    return t;
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << command;
    return out;
}

std::vector<unsigned char> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A gradient photo as a camera would deliver it: with EXIF (GPS and all)
// and XMP in APP1 segments right after SOI.
std::vector<unsigned char> photoWithMetadata(int width, int height)
{
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(x * 255 / width);
            p[1] = static_cast<unsigned char>(y * 255 / height);
            p[2] = 128;
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85, 0), 0);
    std::vector<unsigned char> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    auto segment = [](const std::string& payload) {
        const std::size_t len = payload.size() + 2;
        std::vector<unsigned char> s{0xFF, 0xE1, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
        s.insert(s.end(), payload.begin(), payload.end());
        return s;
    };
    auto exif = segment(std::string("Exif\0\0MM\0*\0\0\0\x08GPS-52.52N-13.40E", 30));
    auto xmp = segment(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
    out.insert(out.begin() + 2, xmp.begin(), xmp.end());
    out.insert(out.begin() + 2, exif.begin(), exif.end());
    return out;
}

// Whether a JPEG has an APP1 segment before its first scan.
bool hasApp1(const std::vector<unsigned char>& jpeg)
{
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const unsigned char marker = jpeg[i + 1];
        if (marker == 0xE1)
            return true;
        if (marker == 0xDA)
            return false;
        i += 2 + (static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    ADD_FAILURE() << "JPEG marker walk ended early at " << i;
    return false;
}

std::string normalise(std::string s)
{
    s = std::regex_replace(s, std::regex("[ \t]+"), " ");
    while (!s.empty() && s.front() == ' ')
        s.erase(s.begin());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\f' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A line broken at a syllable ends in the soft hyphen the PDF's text keeps
// for the hyphen it draws there.
std::string syllableBreaksAsHyphens(std::string s)
{
    const std::string shy = "\xC2\xAD";
    while (!s.empty() && (s.back() == ' ' || s.back() == '\f'))
        s.pop_back();
    if (s.size() >= shy.size() && s.compare(s.size() - shy.size(), shy.size(), shy) == 0)
        s.replace(s.size() - 2, 2, "-");
    return s;
}

// Colour emoji go into the PDF as pictures, not as text: the PDF's text
// layer has the rest of a line.
std::string withoutColourEmoji(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const bool astral = n == 4; // U+1F000 and up: emoji, tags
        const bool joiner = s.compare(i, n, "\u200D") == 0 || s.compare(i, n, "\uFE0F") == 0;
        // A symbol asked for as emoji ("❤️": U+2764 U+FE0F) is one too.
        const bool asEmoji = s.compare(i + n, 3, "\uFE0F") == 0;
        if (!astral && !joiner && !asEmoji)
            out.append(s, i, n);
        i += n;
    }
    // "🎄 und" leaves " und"; the PDF has "und".
    return std::regex_replace(out, std::regex("^ +| +$"), "");
}

// --- fitting ---------------------------------------------------------------

TEST(CardFit, ShortGreetingFitsAtEverySizeOfEveryFont)
{
    for (const CardFont& f : cardFonts()) {
        for (int size = f.minSize; size <= f.maxSize; ++size) {
            SCOPED_TRACE(std::string(f.key) + " " + std::to_string(size));
            const CardFitResult r = engine().fit("Viele Grüße vom Weihnachtsmarkt!", f.key, size);
            EXPECT_TRUE(r.fits);
            EXPECT_GE(r.linesUsed, 1);
            EXPECT_LE(r.linesUsed, 2);
            EXPECT_EQ(r.suggestedFontSize, f.maxSize);
        }
    }
}

struct FitCase {
    const char* name;
    std::string text;
    std::string_view font;
    int size;
    bool fits;
    int linesUsed;
    int suggested;
    friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

class CardFitTable : public testing::TestWithParam<FitCase> {};

TEST_P(CardFitTable, Decides)
{
    const FitCase& c = GetParam();
    const CardFitResult r = engine().fit(c.text, c.font, c.size);
    EXPECT_EQ(r.fits, c.fits);
    if (c.linesUsed >= 0) {
        EXPECT_EQ(r.linesUsed, c.linesUsed);
    }
    EXPECT_EQ(r.suggestedFontSize, c.suggested);
}

// Architects Daughter holds 14 lines at 12 pt, 13 at 13 pt, 12 at 14 pt.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardFitTable,
    testing::Values(FitCase{"FourteenLinesOnlyAt12", repeatLines(14, "Zeile"), "architects_daughter", 14, false, 14,
                            12},
                    FitCase{"ThirteenLinesAt13", repeatLines(13, "Zeile"), "architects_daughter", 13, true, 13, 13},
                    FitCase{"NothingFits", repeatLines(40, "Zeile"), "architects_daughter", 13, false, 40, 0},
                    FitCase{"NothingFitsInTheLargeFont", repeatLines(17, "Hallo"), "reenie_beanie", 15, false, 17, 0},
                    FitCase{"ExplicitBreaks", "Eins\nZwei\nDrei", "special_elite", 12, true, 3, 13},
                    FitCase{"EmptyLineCounts", "Eins\n\nDrei", "special_elite", 12, true, 3, 13},
                    FitCase{"CrLfIsOneBreak", "Eins\r\nZwei", "special_elite", 12, true, 2, 13},
                    FitCase{"LongWordBreaksInside", std::string(120, 'W'), "architects_daughter", 12, true, -1, 14},
                    FitCase{"EmojiThroughFallback", "Frohe Weihnachten 🎄", "architects_daughter", 13, true, 1, 14},
                    FitCase{"SizeBelowTheFontsRange", "Hallo", "reenie_beanie", 13, false, 1, 17},
                    FitCase{"SizeAboveTheFontsRange", "Hallo", "special_elite", 14, false, 1, 13},
                    FitCase{"AbsurdSizeIsNotMeasured", "Hallo", "special_elite", 100000, false, 0, 13},
                    FitCase{"EmptyText", "", "special_elite", 12, true, 0, 13}),
    [](const testing::TestParamInfo<FitCase>& p) { return std::string(p.param.name); });

TEST(CardFit, LongWordIsBrokenNotOverflowing)
{
    const auto lines = engine().lines(std::string(120, 'W'), "architects_daughter", 12);
    ASSERT_GE(lines.size(), 3u);
    std::string joined;
    for (const auto& l : lines)
        joined += l;
    EXPECT_EQ(joined, std::string(120, 'W'));
}

TEST(CardFit, LimitCountsGraphemeClustersNotCodePoints)
{
    // "é" as e + combining acute: two code points, one character on paper.
    std::string text;
    for (int i = 0; i < 450; ++i)
        text += (i % 6 == 5) ? " " : "i\u0301";
    const CardFitResult at450 = engine().fit(text, "special_elite", 11);
    EXPECT_EQ(at450.characters, 450);
    EXPECT_TRUE(at450.fits);
    EXPECT_EQ(at450.suggestedFontSize, 11);

    const CardFitResult at451 = engine().fit(text + "i", "special_elite", 11);
    EXPECT_EQ(at451.characters, 451);
    EXPECT_FALSE(at451.fits);
    EXPECT_EQ(at451.suggestedFontSize, 0);
    // Refused before any layout: nothing was measured.
    EXPECT_EQ(at451.linesUsed, 0);
}

// The limit comes before the layout (an 8,000-character word took 130 ms
// per fit when it was laid out first at every size): an overlong text is
// answered unmeasured, its lines never counted. The time is the
// benchmark's (zelvo_cardlayout_bench, "overlong").
TEST(CardFit, OverlongTextIsAnsweredWithoutLayout)
{
    for (const std::string& text : {std::string(8000, 'W'), repeatLines(91, "Hallo")}) {
        const CardFitResult r = engine().fit(text, "architects_daughter", 13);
        EXPECT_FALSE(r.fits);
        EXPECT_GT(r.characters, 450);
        EXPECT_EQ(r.linesUsed, 0);
        EXPECT_EQ(r.suggestedFontSize, 0);
    }
}

TEST(CardFit, RejectsWhatNoCallerShouldPassOn)
{
    struct Case {
        std::string text;
        std::string font;
        CardInputError::Kind kind;
    } cases[] = {
        {"Hallo", "comic_sans", CardInputError::Kind::unknownFont},
        {"Hallo", "", CardInputError::Kind::unknownFont},
        {"Hallo \xC3", "special_elite", CardInputError::Kind::invalidText},
        {std::string("Hal\0lo", 6), "special_elite", CardInputError::Kind::invalidText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.font + " / " + c.text);
        try {
            engine().fit(c.text, c.font, 12);
            ADD_FAILURE() << "no error";
        } catch (const CardInputError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_FALSE(e.germanMessage().empty());
        }
    }
    try {
        engine().fit("Hallo", "comic_sans", 12);
    } catch (const CardInputError& e) {
        EXPECT_EQ(e.germanMessage(), "Unbekannte Schriftart.");
    }
}

TEST(CardFit, ThreadsAtOnceGetTheSameAnswersAsOneAlone)
{
    std::vector<std::tuple<std::string, std::string, int>> asks;
    for (int n = 1; n <= 24; ++n) {
        const CardFont& f = cardFonts()[static_cast<std::size_t>(n % 3)];
        asks.emplace_back(repeatLines(n, "Grüße 🎄 aus Leipzig"), std::string(f.key), f.minSize + n % 3);
    }
    std::vector<CardFitResult> alone;
    for (const auto& [text, font, size] : asks)
        alone.push_back(engine().fit(text, font, size));

    std::vector<std::vector<CardFitResult>> together(8);
    std::vector<std::thread> threads;
    for (auto& results : together) {
        threads.emplace_back([&asks, &results] {
            for (int round = 0; round < 5; ++round)
                for (const auto& [text, font, size] : asks)
                    results.push_back(engine().fit(text, font, size));
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& results : together) {
        ASSERT_EQ(results.size(), asks.size() * 5);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const CardFitResult& want = alone[i % asks.size()];
            EXPECT_EQ(results[i].fits, want.fits) << i;
            EXPECT_EQ(results[i].linesUsed, want.linesUsed) << i;
            EXPECT_EQ(results[i].suggestedFontSize, want.suggestedFontSize) << i;
        }
    }
    // The asks span fitting and overflowing texts, or the comparison says little.
    EXPECT_TRUE(std::any_of(alone.begin(), alone.end(), [](const CardFitResult& r) { return r.fits; }));
    EXPECT_TRUE(std::any_of(alone.begin(), alone.end(), [](const CardFitResult& r) { return !r.fits; }));
}

TEST(CardFit, MissingFontFolderIsRefused)
{
    testdir::TempDir dir{"cardlayout"};
    EXPECT_THROW(CardLayoutEngine{dir.path()}, std::runtime_error);
}

// --- print PDF -------------------------------------------------------------

struct PrintCase {
    const char* name;
    std::string text;
    std::string font;
    int size;
    friend void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }
};

class CardPdf : public testing::TestWithParam<PrintCase> {};

// What a print shop's preflight reads: on both pages the trim box is the
// card, 3 mm inside the page, and the bleed box the page; the colours are
// declared sRGB by an output intent with Debian's sRGB profile; qpdf finds
// nothing wrong with the file.
void PrintFileIsReadyForPreflight(const fs::path& pdf)
{
    const std::string boxes = run(std::string(PDFINFO_BIN) + " -box -f 1 -l 2 " + pdf.string());
    for (int page : {1, 2}) {
        const std::string p = "Page +" + std::to_string(page) + " ";
        EXPECT_TRUE(std::regex_search(boxes, std::regex(p + "MediaBox: +0\\.00 +0\\.00 +436\\.54 +314\\.65"))) << boxes;
        EXPECT_TRUE(std::regex_search(boxes, std::regex(p + "BleedBox: +0\\.00 +0\\.00 +436\\.54 +314\\.65"))) << boxes;
        EXPECT_TRUE(std::regex_search(boxes, std::regex(p + "TrimBox: +8\\.50 +8\\.50 +428\\.03 +306\\.14"))) << boxes;
    }
    EXPECT_NE(run(std::string(QPDF_BIN) + " --check " + pdf.string()).find("No syntax or stream encoding errors"),
              std::string::npos);
    const std::string objects = run(std::string(QPDF_BIN) + " --qdf --object-streams=disable " + pdf.string() + " -");
    std::smatch intent;
    ASSERT_TRUE(std::regex_search(objects, intent, std::regex("/OutputIntents \\[\\s*([0-9]+) 0 R")))
        << "no output intent";
    std::smatch profile;
    ASSERT_TRUE(std::regex_search(objects, profile,
                                  std::regex("\n" + intent[1].str() +
                                             " 0 obj\n<<[^>]*/DestOutputProfile ([0-9]+) 0 R[^>]*"
                                             "/OutputConditionIdentifier \\(sRGB IEC61966-2\\.1\\)[^>]*/S /GTS_PDFX")))
        << objects.substr(0, 2000);
    // The embedded profile is Debian's sRGB.icc, byte for byte.
    const std::string icc =
        run(std::string(QPDF_BIN) + " --show-object=" + profile[1].str() + " --filtered-stream-data " + pdf.string());
    const auto want = readFile("/usr/share/color/icc/sRGB.icc");
    EXPECT_EQ(icc, std::string(want.begin(), want.end()));
}

TEST_P(CardPdf, PrintsTheFittedLinesWithEmbeddedFontsAndACleanPhoto)
{
    const PrintCase& c = GetParam();
    testdir::TempDir dir{"cardlayout"};
    const fs::path photo = dir.path() / "photo.jpg";
    const auto original = photoWithMetadata(640, 480);
    ASSERT_TRUE(hasApp1(original));
    writeFile(photo, original);

    ASSERT_TRUE(engine().fit(c.text, c.font, c.size).fits);
    const std::vector<std::string> fitted = engine().lines(c.text, c.font, c.size);
    ASSERT_EQ(static_cast<int>(fitted.size()), engine().fit(c.text, c.font, c.size).linesUsed);

    CardPrintJob job{photo, c.text, c.font, c.size, CardAddress{"Oma Hildegard", "Lindenstraße 7", "04109", "Leipzig"}};
    const fs::path pdf = dir.path() / "card.pdf";
    writeFile(pdf, engine().renderPdf(job));

    const std::string info = run(std::string(PDFINFO_BIN) + " " + pdf.string());
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +2\n"))) << info;
    // 154 x 111 mm: A6 landscape with 3 mm bleed on each side.
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +436.535 x 314.646 pts"))) << info;
    PrintFileIsReadyForPreflight(pdf);

    const std::string fonts = run(std::string(PDFFONTS_BIN) + " " + pdf.string());
    std::istringstream fontLines(fonts);
    std::string row;
    int listed = 0;
    std::getline(fontLines, row);
    std::getline(fontLines, row);
    while (std::getline(fontLines, row)) {
        ++listed;
        EXPECT_TRUE(std::regex_search(row, std::regex(" yes +(yes|no) +(yes|no) +[0-9]+ +[0-9]+ *$"))) << row;
    }
    std::string family(cardFonts()[c.font == "architects_daughter" ? 0 : c.font == "reenie_beanie" ? 1 : 2].family);
    family.erase(std::remove(family.begin(), family.end(), ' '), family.end());
    EXPECT_NE(fonts.find(family), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts; // the address
    EXPECT_GE(listed, 2);

    // The greeting's box only, so the address beside it stays out.
    constexpr double pad = 4;
    std::ostringstream crop;
    crop << PDFTOTEXT_BIN << " -f 2 -l 2 -layout -r 72"
         << " -x " << static_cast<int>(CardGeometry::kTextLeft - pad) << " -y "
         << static_cast<int>(CardGeometry::kTextTop - pad) << " -W "
         << static_cast<int>(CardGeometry::kTextWidth + 2 * pad) << " -H "
         << static_cast<int>(CardGeometry::kTextHeight + 2 * pad) << " " << pdf.string() << " -";
    std::istringstream printedText(run(crop.str()));
    std::vector<std::string> printed;
    while (std::getline(printedText, row)) {
        row = normalise(syllableBreaksAsHyphens(row));
        if (!row.empty())
            printed.push_back(row);
    }
    std::vector<std::string> expected;
    for (const auto& l : fitted)
        if (!normalise(withoutColourEmoji(l)).empty())
            expected.push_back(normalise(withoutColourEmoji(l)));
    EXPECT_EQ(printed, expected);

    run(std::string(PDFIMAGES_BIN) + " -all " + pdf.string() + " " + (dir.path() / "img").string());
    const fs::path extracted = dir.path() / "img-000.jpg";
    ASSERT_TRUE(fs::exists(extracted)) << "the photo was not embedded as JPEG";
    const auto embedded = readFile(extracted);
    EXPECT_FALSE(hasApp1(embedded));
    // Not recompressed: the scan data is the original's, byte for byte.
    const auto scan = [](const std::vector<unsigned char>& j) {
        for (std::size_t i = 0; i + 1 < j.size(); ++i)
            if (j[i] == 0xFF && j[i + 1] == 0xDA)
                return std::vector<unsigned char>(j.begin() + static_cast<long>(i), j.end());
        return std::vector<unsigned char>{};
    };
    EXPECT_FALSE(scan(embedded).empty());
    EXPECT_EQ(scan(embedded), scan(original));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardPdf,
    testing::Values(
        PrintCase{"Greeting",
                  "Liebe Oma, viele Grüße vom Weihnachtsmarkt! Es ist kalt, aber der Glühwein ist heiß und die "
                  "Stimmung „super“ – bis bald… Deine Lena",
                  "architects_daughter", 13},
        PrintCase{"BreaksAndLargeFont", "Hallo ihr zwei,\nwir denken an euch!\nKuss\nTim & Mia", "reenie_beanie", 17},
        PrintCase{"Typewriter",
                  "Grüße aus dem Fotostand. Dieser Text ist etwas länger, damit er sich über mehrere Zeilen zieht "
                  "und die Umbrüche der Anpassung mit denen im Druck verglichen werden können.",
                  "special_elite", 11},
        PrintCase{"Emoji", "Frohe Weihnachten 🎄 und ein gutes neues Jahr!", "architects_daughter", 12}),
    [](const testing::TestParamInfo<PrintCase>& p) { return std::string(p.param.name); });

// A portrait selfie on the landscape front: covered, not letterboxed, and
// cut evenly at top and bottom. The photo's red rises left to right and its
// green top to bottom, so a corner's colour tells where the crop lies.
TEST(CardPdfFront, PhotoCoversThePageCentred)
{
    testdir::TempDir dir{"cardlayout"};
    constexpr int width = 480, height = 640;
    const fs::path photo = dir.path() / "portrait.jpg";
    writeFile(photo, photoWithMetadata(width, height));
    const fs::path pdf = dir.path() / "card.pdf";
    writeFile(pdf, engine().renderPdf({photo, "Hallo", "special_elite", 12, {"A", "B", "1", "C"}}));
    run(std::string(PDFTOPPM_BIN) + " -f 1 -l 1 -r 36 -singlefile " + pdf.string() + " " +
        (dir.path() / "front").string());
    const auto ppm = readFile(dir.path() / "front.ppm");
    std::istringstream header(std::string(ppm.begin(), ppm.begin() + std::min<std::size_t>(ppm.size(), 32)));
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    header >> magic >> w >> h >> maxval;
    ASSERT_EQ(magic, "P6");
    ASSERT_GT(w, 100);
    const std::size_t pixels = ppm.size() - static_cast<std::size_t>(w) * h * 3;
    auto at = [&](int x, int y) {
        const unsigned char* p = &ppm[pixels + (static_cast<std::size_t>(y) * w + x) * 3];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // Cover scale and the source rows at the page's top and bottom edge.
    const double scale = std::max(CardGeometry::kPageWidth / width, CardGeometry::kPageHeight / height);
    const double cut = (height * scale - CardGeometry::kPageHeight) / 2 / scale;
    const std::array<int, 3> topLeft{0, static_cast<int>(cut * 255 / height), 128};
    const std::array<int, 3> bottomRight{254, static_cast<int>((height - cut) * 255 / height), 128};
    const std::array<int, 3> seenTopLeft = at(1, 1), seenBottomRight = at(w - 2, h - 2);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(seenTopLeft[c], topLeft[c], 10) << "channel " << c;
        EXPECT_NEAR(seenBottomRight[c], bottomRight[c], 10) << "channel " << c;
    }
}

TEST(CardPdfInput, RefusesWhatWouldPrintWrong)
{
    testdir::TempDir dir{"cardlayout"};
    const fs::path photo = dir.path() / "photo.jpg";
    writeFile(photo, photoWithMetadata(64, 48));
    const fs::path notJpeg = dir.path() / "photo.png";
    writeFile(notJpeg, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    auto truncated = photoWithMetadata(64, 48);
    truncated.resize(truncated.size() / 2);
    const fs::path cut = dir.path() / "cut.jpg";
    writeFile(cut, truncated);

    struct Case {
        const char* name;
        CardPrintJob job;
        CardInputError::Kind kind;
    } cases[] = {
        {"too long",
         {photo, repeatLines(20, "Zeile"), "architects_daughter", 12, {}},
         CardInputError::Kind::textDoesNotFit},
        {"size outside range", {photo, "Hallo", "architects_daughter", 15, {}}, CardInputError::Kind::sizeOutOfRange},
        {"unknown font", {photo, "Hallo", "comic_sans", 12, {}}, CardInputError::Kind::unknownFont},
        {"not a JPEG", {notJpeg, "Hallo", "architects_daughter", 12, {}}, CardInputError::Kind::badPhoto},
        {"truncated JPEG", {cut, "Hallo", "architects_daughter", 12, {}}, CardInputError::Kind::badPhoto},
        {"missing photo",
         {dir.path() / "none.jpg", "Hallo", "architects_daughter", 12, {}},
         CardInputError::Kind::badPhoto},
        {"bad address",
         {photo, "Hallo", "architects_daughter", 12, {"\xFF", "", "", ""}},
         CardInputError::Kind::invalidText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            engine().renderPdf(c.job);
            ADD_FAILURE() << "no error";
        } catch (const CardInputError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
}

} // namespace

// --- what the fonts draw ---------------------------------------------------

// Greetings in the scripts and emoji visitors write: whatever the fit
// accepts prints without a missing-glyph box. Pango draws a box as lines,
// not as text, so a box shows in the PDF as a character missing from its
// text layer; colour emoji are pictures, and show as pictures on the back.
struct ScriptCase {
    const char* name;
    std::string text;
    bool hasColourEmoji;
    friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

class CardScripts : public testing::TestWithParam<ScriptCase> {};

std::multiset<std::string> letters(const std::string& s)
{
    std::multiset<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string ch = s.substr(i, n);
        if (ch != " " && ch != "\n" && ch != "\f" && ch != "-" && ch != "\xC2\xAD")
            out.insert(ch);
        i += n;
    }
    return out;
}

TEST_P(CardScripts, WhatFitsPrintsWithoutMissingGlyphs)
{
    const ScriptCase& c = GetParam();
    testdir::TempDir dir{"cardlayout"};
    const fs::path photo = dir.path() / "photo.jpg";
    writeFile(photo, photoWithMetadata(64, 48));
    for (const CardFont& f : cardFonts()) {
        SCOPED_TRACE(std::string(f.key));
        const CardFitResult fit = engine().fit(c.text, f.key, f.minSize);
        EXPECT_TRUE(fit.unprintable.empty()) << fit.unprintable.front();
        ASSERT_TRUE(fit.fits);
        const fs::path pdf = dir.path() / "card.pdf";
        writeFile(
            pdf,
            engine().renderPdf(
                {photo, c.text, std::string(f.key), f.minSize, {"Ли Вэй 李伟", "Lindenstraße 7", "04109", "Leipzig"}}));
        const std::string text =
            run(std::string(PDFTOTEXT_BIN) + " -f 2 -l 2 -x 0 -y 0 -W " +
                std::to_string(static_cast<int>(CardGeometry::kPageWidth / 2)) + " -H 320 " + pdf.string() + " -");
        // Every character of the greeting is in the PDF's text layer (in any
        // order: right-to-left scripts are extracted in visual order).
        const auto want = letters(withoutColourEmoji(c.text));
        const auto got = letters(text);
        for (const std::string& ch : want) {
            EXPECT_GE(got.count(ch), want.count(ch)) << "missing on paper: " << ch << "\n" << text;
        }
        const std::string images = run(std::string(PDFIMAGES_BIN) + " -list -f 2 -l 2 " + pdf.string());
        const bool pictures = images.find(" image ") != std::string::npos;
        EXPECT_EQ(pictures, c.hasColourEmoji) << images;
        // Colour emoji print fine, not at the page's 72 dpi.
        std::istringstream rows(images);
        for (std::string row; std::getline(rows, row);) {
            std::smatch m;
            if (std::regex_search(row, m,
                                  std::regex("^ +2 +[0-9]+ +image +.* ([0-9]+) +([0-9]+) +[0-9.]+[KMB]* +[0-9.]+%$"))) {
                EXPECT_GE(std::stoi(m[1]), 300) << row;
            }
        }
        // Every font is embedded.
        const std::string fonts = run(std::string(PDFFONTS_BIN) + " " + pdf.string());
        EXPECT_EQ(fonts.find(" no  "), std::string::npos) << fonts;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardScripts,
    testing::Values(ScriptCase{"Latin", "Chère Zoë, ça va? Ærø, Łódź, Đakovo – viele Grüße!", false},
                    ScriptCase{"GermanLongWords",
                               "Die Donaudampfschifffahrtsgesellschaftskapitänsmütze und die "
                               "Haftpflichtversicherungsgesellschaft grüßen herzlich.",
                               false},
                    ScriptCase{"Cyrillic", "Привет из Лейпцига! С Рождеством, ваша Ёлка.", false},
                    ScriptCase{"Greek", "Χαιρετισμούς από τη Λειψία! Καλά Χριστούγεννα.", false},
                    ScriptCase{"Arabic", "تحياتي من لايبزيغ! عيد ميلاد سعيد", false},
                    ScriptCase{"Hebrew", "ברכות מלייפציג! חג שמח", false},
                    ScriptCase{"Chinese", "来自莱比锡的问候！圣诞快乐，新年好。", false},
                    ScriptCase{"Devanagari", "लाइपज़िग से शुभकामनाएँ! क्रिसमस की बधाई।", false},
                    ScriptCase{"Thai", "สวัสดีจากไลพ์ซิก สุขสันต์วันคริสต์มาส", false},
                    ScriptCase{"Emoji",
                               "Frohe Weihnachten 🎄❤️ 🇩🇪 🇺🇦 👍🏽 👋🏿 👨‍👩‍👧 "
                               "🏴󠁧󠁢󠁳󠁣󠁴󠁿",
                               true}),
    [](const testing::TestParamInfo<ScriptCase>& p) { return std::string(p.param.name); });

TEST(CardScripts, CharactersNoFontDrawsAreNamedAndNeverPrinted)
{
    // Runic and Egyptian hieroglyphs: no font of the card has them.
    const std::string text = "Grüße ᚠᚢ 𓀀 und ᚠ";
    const CardFitResult fit = engine().fit(text, "special_elite", 12);
    EXPECT_FALSE(fit.fits);
    EXPECT_EQ(fit.suggestedFontSize, 0);
    EXPECT_EQ(fit.unprintable, (std::vector<std::string>{"ᚠ", "ᚢ", "𓀀"}));
    EXPECT_EQ(zelvo::cards::unprintableMessage(fit.unprintable),
              "Diese Zeichen kann die Karte nicht drucken: „ᚠ“ (U+16A0), „ᚢ“ (U+16A2), „𓀀“ (U+13000). "
              "Bitte ohne sie schreiben.");

    testdir::TempDir dir{"cardlayout"};
    const fs::path photo = dir.path() / "photo.jpg";
    writeFile(photo, photoWithMetadata(64, 48));
    for (const CardPrintJob& job :
         {CardPrintJob{photo, text, "special_elite", 12, {"Oma", "Weg 1", "04109", "Leipzig"}},
          CardPrintJob{photo, "Hallo", "special_elite", 12, {"Oma ᚠ", "Weg 1", "04109", "Leipzig"}}}) {
        try {
            engine().renderPdf(job);
            ADD_FAILURE() << "printed " << job.text;
        } catch (const CardInputError& e) {
            EXPECT_EQ(e.kind(), CardInputError::Kind::unprintable);
            EXPECT_NE(e.germanMessage().find("„ᚠ“"), std::string::npos) << e.germanMessage();
        }
    }
    EXPECT_EQ(engine().unprintable({"Oma ᚠ", "Weg 1", "04109", "Leipzig"}), std::vector<std::string>{"ᚠ"});
    EXPECT_TRUE(engine().unprintable({"李伟", "Улица 1", "04109", "Leipzig"}).empty());
}

// Long German words break between syllables, with a hyphen, never
// "versicheru-ng".
TEST(CardHyphenation, LongWordsBreakAtSyllables)
{
    struct Word {
        std::string word;
        std::vector<std::string> syllables;
    } words[] = {
        {"Haftpflichtversicherungsgesellschaft",
         {"Haft", "pflicht", "ver", "si", "che", "rungs", "ge", "sell", "schaft"}},
        {"Weihnachtsmarktbesucherinnen", {"Weih", "nachts", "markt", "be", "su", "che", "rin", "nen"}},
    };
    for (const Word& w : words) {
        for (const CardFont& f : cardFonts()) {
            SCOPED_TRACE(w.word + " " + std::string(f.key));
            // Three times over, so it must break at least once.
            const std::string text = w.word + " " + w.word + " " + w.word;
            const auto lines = engine().lines(text, f.key, f.maxSize);
            std::set<std::size_t> legal;
            std::size_t at = 0;
            for (const std::string& s : w.syllables)
                legal.insert(at += s.size());
            std::string joined;
            int hyphenated = 0;
            for (const std::string& line : lines) {
                std::string l = line;
                if (!l.empty() && l.back() == '-') {
                    l.pop_back();
                    ++hyphenated;
                    // Where in its word the line broke.
                    const std::size_t start = l.rfind(' ') == std::string::npos ? 0 : l.rfind(' ') + 1;
                    const std::size_t before =
                        joined.empty() || joined.back() == ' ' || start > 0 ? 0 : joined.size() - joined.rfind(' ') - 1;
                    EXPECT_TRUE(legal.count(before + l.size() - start)) << "broke as \"" << line << "\"";
                    joined += l;
                } else {
                    joined += l + " ";
                }
            }
            EXPECT_GT(hyphenated, 0);
            EXPECT_EQ(joined.substr(0, joined.size() - 1), text);
        }
    }
}

TEST(CardHyphenation, MissingPatternsAreRefused)
{
    testdir::TempDir dir{"cardlayout"};
    EXPECT_THROW((CardLayoutEngine{CARD_FONT_DIR, dir.path() / "none.dic"}), std::runtime_error);
}
