#include "http/UploadSink.h"

#include "stand/Crypto.h"

#include <PhotoMetadata.h>
#include <JpegFixtures.h>
#include <RenditionFixtures.h>
#include <TempDir.h>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
namespace fx = zelvo::renditions::fixtures;
using zelvo::ReceivedPhoto;
using zelvo::UploadSink;

namespace {

fx::Bytes readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` in the pieces a multipart parser hands over.
void writeInPieces(UploadSink& sink, const fx::Bytes& bytes, std::size_t piece)
{
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        ASSERT_TRUE(sink.write(reinterpret_cast<const char*>(bytes.data() + at), n));
    }
}

} // namespace

// What the handler files without reading it back: the stripped bytes, and
// the tag and CRC of exactly those, whatever pieces the body came in.
TEST(UploadSink, StripsAndSumsTheBodyAsItArrives)
{
    testdir::TempDir scratch{"upload-sink"};
    const fx::Bytes camera = fx::withMetadataSegments(fx::photoLikeJpeg(640, 480));
    const auto stripped = glimmora::stripPhotoMetadata(camera);
    ASSERT_TRUE(stripped);
    ASSERT_LT(stripped->size(), camera.size());
    for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(1500), camera.size()}) {
        SCOPED_TRACE(piece);
        UploadSink sink(scratch.str());
        ASSERT_TRUE(sink.isOpen());
        writeInPieces(sink, camera, piece);
        sink.close();
        const auto got = sink.received();
        ASSERT_TRUE(got);
        EXPECT_EQ(sink.bytes(), int64_t(camera.size())) << "the cap counts what was received";
        EXPECT_EQ(got->kind, ReceivedPhoto::Kind::Jpeg);
        EXPECT_TRUE(got->wellFormed);
        EXPECT_EQ(got->width, 640);
        EXPECT_EQ(got->height, 480);
        EXPECT_FALSE(got->multiScan);
        const fx::Bytes file = readAll(sink.path());
        EXPECT_EQ(file, *stripped);
        EXPECT_EQ(got->storedBytes, int64_t(file.size()));
        EXPECT_EQ(got->contentTag, zelvo::contentTag(file.data(), file.size()));
        EXPECT_EQ(got->crc32, libdeflate_crc32(0, file.data(), file.size()));
    }
}

TEST(UploadSink, SumsABodyOfManyChunksInTheirOrder)
{
    // Several chunks go to the writers at once and to the hasher in order.
    testdir::TempDir scratch{"upload-sink"};
    const fx::Bytes camera = fx::photoLikeJpeg(2400, 1800);
    ASSERT_GT(camera.size(), std::size_t(1 << 20));
    UploadSink sink(scratch.str());
    ASSERT_TRUE(sink.isOpen());
    writeInPieces(sink, camera, 64 * 1024);
    const auto got = sink.received();
    ASSERT_TRUE(got && got->wellFormed);
    const fx::Bytes file = readAll(sink.path());
    EXPECT_EQ(got->storedBytes, int64_t(file.size()));
    EXPECT_EQ(got->contentTag, zelvo::contentTag(file.data(), file.size()));
    EXPECT_EQ(got->crc32, libdeflate_crc32(0, file.data(), file.size()));
}

TEST(UploadSink, TellsWhatTheBodyWas)
{
    testdir::TempDir scratch{"upload-sink"};
    const fx::Bytes jpeg = fx::photoLikeJpeg(64, 48);
    const fx::Bytes cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2));
    const std::string ftyp("\0\0\0\x18"
                           "ftypheic\0\0\0\0mif1heic",
                           24);
    const fx::Bytes heif(ftyp.begin(), ftyp.end());
    const fx::Bytes text{'h', 'i'};
    struct Case {
        const char* name;
        const fx::Bytes& body;
        ReceivedPhoto::Kind kind;
        bool wellFormed;
        bool storedAsSent;
    } cases[] = {
        {"JPEG", jpeg, ReceivedPhoto::Kind::Jpeg, true, true},
        {"JPEG cut in half", cut, ReceivedPhoto::Kind::Jpeg, false, false},
        {"HEIF, written as it came", heif, ReceivedPhoto::Kind::Heif, false, true},
        {"two bytes of text", text, ReceivedPhoto::Kind::Other, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadSink sink(scratch.str());
        writeInPieces(sink, c.body, 7);
        sink.close();
        ASSERT_TRUE(sink.received());
        EXPECT_EQ(sink.received()->kind, c.kind);
        EXPECT_EQ(sink.received()->wellFormed, c.wellFormed);
        if (c.storedAsSent) {
            EXPECT_EQ(readAll(sink.path()), c.body);
        }
    }
}

TEST(UploadSink, KnowsAProgressiveFramesCoefficientBuffer)
{
    testdir::TempDir scratch{"upload-sink"};
    const fx::Bytes progressive = glimmora::testing::encodeJpeg({.width = 1024, .height = 768, .progressive = true});
    UploadSink sink(scratch.str());
    writeInPieces(sink, progressive, 4096);
    sink.close();
    const auto got = sink.received();
    ASSERT_TRUE(got && got->wellFormed);
    EXPECT_TRUE(got->multiScan);
    // 4:2:0: luma 128 × 96 blocks, each chroma 64 × 48, 128 bytes a block.
    EXPECT_EQ(got->coefficientBytes, int64_t(128 * 96 + 2 * 64 * 48) * 128);
}

TEST(UploadSink, RemovesOnlyItsOwnFile)
{
    testdir::TempDir scratch{"upload-sink"};
    std::string path;
    {
        UploadSink sink(scratch.str());
        path = sink.path();
        sink.close();
        // The handler made it a photo, and the name was taken again since.
        fs::rename(path, scratch.file("filed.jpg"));
        std::ofstream(path) << "another upload";
    }
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(scratch.file("filed.jpg")));
    {
        UploadSink sink(scratch.str());
        path = sink.path();
    }
    EXPECT_FALSE(fs::exists(path));
}
