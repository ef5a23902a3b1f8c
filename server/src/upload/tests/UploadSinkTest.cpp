#include "http/UploadSink.h"

#include <RenditionFixtures.h>
#include <StreamedCheck.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace fx = zelvo::renditions::fixtures;
using zelvo::UploadSink;
using zelvo::renditions::DecodeCheck;

namespace {

std::size_t threadsOfThisProcess()
{
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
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

TEST(UploadSink, ChecksTheBodyAsItArrives)
{
    fx::TempDir scratch;
    const fx::Bytes good = fx::photoLikeJpeg(1200, 900);
    fx::Bytes forged = good;
    fx::patchSof0Size(forged, 7000, 7000);
    struct Case {
        const char* name;
        const fx::Bytes& body;
        bool ok;
    } cases[] = {{"good", good, true}, {"7000 x 7000 header over 1200 x 900 data", forged, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadSink sink(scratch.path());
        ASSERT_TRUE(sink.isOpen());
        EXPECT_FALSE(sink.check()) << "started before the photo part began";
        writeInPieces(sink, c.body, 1500);
        sink.close();
        ASSERT_TRUE(sink.check());
        const DecodeCheck verdict = sink.check()->result();
        EXPECT_EQ(verdict.ok, c.ok) << verdict.detail;
        // Exactly what the whole file gets.
        const DecodeCheck whole = zelvo::renditions::checkDecodesToDeclaredSize(sink.path());
        EXPECT_EQ(verdict.ok, whole.ok);
        EXPECT_EQ(verdict.detail, whole.detail);
    }
}

TEST(UploadSink, DestroyedMidWayEndsItsDecoder)
{
    fx::TempDir scratch;
    const fx::Bytes good = fx::photoLikeJpeg(1600, 1200);
    const fx::Bytes half(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    const std::size_t threadsBefore = threadsOfThisProcess();
    for (const bool keepCheck : {false, true}) {
        SCOPED_TRACE(keepCheck ? "the check outlives the sink" : "the sink holds the only reference");
        auto sink = std::make_unique<UploadSink>(scratch.path());
        writeInPieces(*sink, half, 4000);
        const std::string path = sink->path();
        auto check = keepCheck ? sink->check() : nullptr;
        ASSERT_TRUE(sink->check());
        EXPECT_EQ(threadsOfThisProcess(), threadsBefore + 1);
        // The client stopped sending: the request ends and takes the sink.
        ASSERT_TRUE(fx::returnsWithin(std::chrono::seconds(10), [&] { sink.reset(); }));
        EXPECT_FALSE(fs::exists(path));
        if (check) {
            DecodeCheck verdict;
            ASSERT_TRUE(fx::returnsWithin(std::chrono::seconds(10), [&] { verdict = check->result(); }));
            EXPECT_FALSE(verdict.ok);
            check.reset();
        }
        // returnsWithin's own threads may take a moment to go.
        for (int i = 0; i < 100 && threadsOfThisProcess() != threadsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(threadsOfThisProcess(), threadsBefore) << "a decoder thread was left behind";
    }
}
