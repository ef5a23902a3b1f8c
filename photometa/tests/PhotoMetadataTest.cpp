#include "PhotoMetadata.h"

#include "JpegFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using glimmora::stripPhotoMetadata;
using namespace glimmora::testing;

namespace {

// The streamed stripper, fed in pieces of `piece` bytes.
std::optional<Bytes> stripStreamed(const Bytes& b, std::size_t piece)
{
    Bytes out;
    glimmora::StreamingStripper s([&](const unsigned char* d, std::size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    bool ok = true;
    for (std::size_t at = 0; ok && at < b.size(); at += piece)
        ok = s.feed(b.data() + at, std::min(piece, b.size() - at));
    if (!ok || !s.finish())
        return std::nullopt;
    return out;
}

// Into a buffer exactly as long as the input, with guard bytes behind it
// that must survive.
std::optional<Bytes> stripInto(const Bytes& b)
{
    constexpr unsigned char guard = 0xA5;
    Bytes room(b.size() + 64, guard);
    const auto size = glimmora::stripPhotoMetadataInto(std::span<const unsigned char>(b.data(), b.size()),
                                                       std::span<unsigned char>(room.data(), b.size()));
    EXPECT_TRUE(std::all_of(room.begin() + std::ptrdiff_t(b.size()), room.end(), [](unsigned char c) {
        return c == guard;
    })) << "wrote past the end";
    if (!size)
        return std::nullopt;
    EXPECT_LE(*size, b.size());
    return Bytes(room.begin(), room.begin() + std::ptrdiff_t(*size));
}

// Every case runs through all strippers: the streamed one, in pieces from
// single bytes to the whole file, and the one into a given buffer must give
// the same verdict and bytes.
std::optional<Bytes> strip(const Bytes& b)
{
    auto whole = stripPhotoMetadata(std::span<const unsigned char>(b.data(), b.size()));
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096), std::max<std::size_t>(1, b.size())})
        EXPECT_EQ(stripStreamed(b, piece), whole) << "in pieces of " << piece;
    EXPECT_EQ(stripInto(b), whole) << "into a buffer of the input's size";
    return whole;
}

bool hasMarker(const std::vector<Segment>& segs, unsigned char m)
{
    for (const auto& s : segs)
        if (s.marker == m)
            return true;
    return false;
}

// A photo as a phone hands it over: EXIF with GPS, XMP, IPTC, a comment and
// an ICC profile.
Bytes phonePhoto(const JpegOptions& o = {})
{
    Bytes icc(300);
    for (std::size_t i = 0; i < icc.size(); ++i)
        icc[i] = static_cast<unsigned char>(i * 7);
    return insertSegment(addMetadataWithExiv2(encodeJpeg(o)), 0xE2, iccPayload(icc));
}

const char* const kMetadataTexts[] = {"Exif",
                                      "FixtureCam",
                                      "FixtureModel",
                                      "2024:06:01",
                                      "http://ns.adobe.com/xap",
                                      "XmpFixtureTitle",
                                      "XmpFixtureCity",
                                      "Photoshop 3.0",
                                      "IptcFixtureCity",
                                      "IptcFixtureByline",
                                      "FixtureComment"};

TEST(PhotoMetadata, FixtureCarriesAllKindsOfMetadata)
{
    // Guards the other tests: they prove nothing if exiv2 wrote nothing.
    const Bytes in = phonePhoto();
    const auto segs = parseSegments(in);
    EXPECT_TRUE(hasMarker(segs, 0xE1));
    EXPECT_TRUE(hasMarker(segs, 0xED));
    EXPECT_TRUE(hasMarker(segs, 0xFE));
    for (const char* text : kMetadataTexts)
        EXPECT_TRUE(contains(in, text)) << text;
}

TEST(PhotoMetadata, RemovesExifGpsXmpIptcAndComments)
{
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        JpegOptions o;
        o.progressive = progressive;
        const Bytes in = phonePhoto(o);
        const auto out = strip(in);
        ASSERT_TRUE(out);
        const auto segs = parseSegments(*out);
        EXPECT_FALSE(hasMarker(segs, 0xE1)) << "EXIF/XMP";
        EXPECT_FALSE(hasMarker(segs, 0xED)) << "IPTC";
        EXPECT_FALSE(hasMarker(segs, 0xFE)) << "comment";
        for (const char* text : kMetadataTexts)
            EXPECT_FALSE(contains(*out, text)) << text;
        EXPECT_LT(out->size(), in.size());
    }
}

TEST(PhotoMetadata, PicturesDecodeToTheSamePixels)
{
    for (bool progressive : {false, true}) {
        JpegOptions o;
        o.width = 161; // not a multiple of the MCU size
        o.height = 97;
        o.progressive = progressive;
        const Bytes in = phonePhoto(o);
        const auto out = strip(in);
        ASSERT_TRUE(out);
        const auto a = decodeRgb(in);
        const auto b = decodeRgb(*out);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
    }
    const Bytes restarts = encodeJpegWithRestarts(200, 120, 1);
    ASSERT_TRUE(contains(restarts, std::string("\xFF\xD0", 2))) << "fixture should hold restart markers";
    const auto out = strip(restarts);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, restarts) << "a file without metadata passes unchanged";
    EXPECT_EQ(*decodeRgb(*out), *decodeRgb(restarts));
}

TEST(PhotoMetadata, KeepsIccProfileJfifAndAdobe)
{
    Bytes icc(1000, 0x5A);
    const Bytes adobe{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
    const Bytes in =
        insertSegment(insertSegment(addMetadataWithExiv2(encodeJpeg()), 0xE2, iccPayload(icc)), 0xEE, adobe);
    const auto out = strip(in);
    ASSERT_TRUE(out);
    const auto segs = parseSegments(*out);
    std::vector<unsigned char> kept;
    for (const auto& s : segs)
        kept.push_back(s.marker);
    ASSERT_GE(kept.size(), 3u);
    EXPECT_EQ(kept[0], 0xE0);
    bool sawIcc = false, sawAdobe = false;
    for (const auto& s : segs) {
        if (s.marker == 0xE2) {
            EXPECT_EQ(s.payload, iccPayload(icc));
            sawIcc = true;
        }
        if (s.marker == 0xEE) {
            EXPECT_EQ(s.payload, adobe);
            sawAdobe = true;
        }
    }
    EXPECT_TRUE(sawIcc);
    EXPECT_TRUE(sawAdobe);
}

TEST(PhotoMetadata, DropsOtherApplicationSegmentsAndTrailingData)
{
    const Bytes base = encodeJpeg();
    Bytes in = insertSegment(base, 0xE2, Bytes{'M', 'P', 'F', 0, 1, 2, 3});              // multi-picture index
    in = insertSegment(in, 0xEC, Bytes{'D', 'u', 'c', 'k', 'y', 0, 1});                  // APP12
    in = insertSegment(in, 0xE1, Bytes{'E', 'x', 'i', 'f', 0, 0, 'X', 'Y'});             // minimal EXIF
    const Bytes trailer = addMetadataWithExiv2(encodeJpeg({.width = 16, .height = 16})); // a second picture after EOI
    in.insert(in.end(), trailer.begin(), trailer.end());
    const auto out = strip(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, base);
}

TEST(PhotoMetadata, StrippingTwiceGivesTheSameBytes)
{
    // Fill bytes before markers are legal and must not survive either.
    Bytes padded = phonePhoto();
    const std::size_t dqt = find(padded, "\xFF\xDB");
    ASSERT_NE(dqt, std::string::npos);
    padded.insert(padded.begin() + std::ptrdiff_t(dqt), {0xFF, 0xFF, 0xFF});
    padded.insert(padded.end() - 2, {0xFF, 0xFF});
    ASSERT_TRUE(decodeRgb(padded));

    for (const Bytes& in : {phonePhoto(), padded, encodeJpegWithRestarts(64, 64, 1)}) {
        const auto once = strip(in);
        ASSERT_TRUE(once);
        const auto twice = strip(*once);
        ASSERT_TRUE(twice);
        EXPECT_EQ(*once, *twice);
        EXPECT_EQ(*decodeRgb(*once), *decodeRgb(in));
    }
}

TEST(PhotoMetadata, RefusesWhatIsNotAWholeJpeg)
{
    const Bytes good = phonePhoto();
    // Sized by the literal: a NUL would end a plain C string at the signature.
    static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
    const std::string png(kPng, sizeof kPng - 1);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    auto withByte = [&](std::size_t at, unsigned char v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    const std::size_t sof = find(good, "\xFF\xC0");
    const std::size_t sos = find(good, "\xFF\xDA");
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(sos, std::string::npos);
    Bytes noFrame = good;
    noFrame.erase(noFrame.begin() + std::ptrdiff_t(sof),
                  noFrame.begin() + std::ptrdiff_t(sof + 2 + ((good[sof + 2] << 8) | good[sof + 3])));
    Bytes longSegment = good;
    longSegment[4] = 0xFF; // APP0 length now runs past the end
    longSegment[5] = 0xFF;
    Bytes shortSegment = good;
    shortSegment[4] = 0;
    shortSegment[5] = 1; // a length below 2
    Bytes noEoi = good;
    noEoi.resize(noEoi.size() - 2);
    noEoi.insert(noEoi.end(), {0x12, 0x34});
    Bytes headerOnly(good.begin(), good.begin() + std::ptrdiff_t(sos));
    headerOnly.insert(headerOnly.end(), {0xFF, 0xD9});

    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0xFF}},
        {"SOI only", {0xFF, 0xD8}},
        {"SOI EOI", {0xFF, 0xD8, 0xFF, 0xD9}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"png", Bytes(png.begin(), png.end())},
        {"garbage after SOI", withByte(2, 0x42)},
        {"reserved marker", withByte(3, 0x02)},
        {"segment past the end", longSegment},
        {"segment length below 2", shortSegment},
        {"scan without frame", noFrame},
        {"no EOI", noEoi},
        {"no scan", headerOnly},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(strip(c.bytes)) << c.name;

    // A buffer shorter than the input is refused before anything is
    // written, even where the stripped photo would fit.
    Bytes room(good.size() - 1, 0);
    EXPECT_FALSE(glimmora::stripPhotoMetadataInto(std::span<const unsigned char>(good.data(), good.size()), room));
    EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](unsigned char c) { return c == 0; }));
}

TEST(PhotoMetadata, ReadsTheExifOrientationBeforeDroppingIt)
{
    const Bytes plain = encodeJpeg({.width = 24, .height = 16});
    for (int o = 1; o <= 8; ++o) {
        const Bytes tagged = setOrientationWithExiftool(addMetadataWithExiv2(plain), o);
        glimmora::StreamingStripper s([](const unsigned char*, std::size_t) { return true; });
        ASSERT_TRUE(s.feed(tagged.data(), tagged.size()));
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(s.orientation(), o);
        EXPECT_FALSE(contains(*strip(tagged), "Exif")) << o;
    }
    glimmora::StreamingStripper untagged([](const unsigned char*, std::size_t) { return true; });
    ASSERT_TRUE(untagged.feed(plain.data(), plain.size()) && untagged.finish());
    EXPECT_EQ(untagged.orientation(), 1);
}

TEST(PhotoMetadata, RefusesEveryTruncation)
{
    const Bytes good = addMetadataWithExiv2(encodeJpeg({.width = 24, .height = 16}));
    ASSERT_TRUE(strip(good));
    for (std::size_t len = 0; len < good.size(); ++len) {
        const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(len));
        ASSERT_FALSE(strip(cut)) << "cut at " << len << " of " << good.size();
    }
}

} // namespace
