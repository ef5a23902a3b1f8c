// What renditions cost and save on a 12 MP phone photo: a full decode (what
// any resampling from the original would start with) against the one scaled
// decode, both resamplings, encodes and crash-safe writes; and the grid
// rendition's bytes as a share of the original's (goal: at most 3 %). The
// decode check runs on a whole file and, as an upload's does, on a file that
// grows in pieces while its own thread decodes (CPU of the whole process).
//
//   build/dev/server/src/renditions/bench/zelvo_renditions_bench

#include "RenditionFixtures.h"
#include "Renditions.h"
#include "StreamedCheck.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zelvo::renditions;
namespace fx = zelvo::renditions::fixtures;

namespace {

const fx::Bytes& photo()
{
    // Noise at this level compresses like a phone's 12 MP shot: about 4 MB.
    static const fx::Bytes jpeg = fx::photoLikeJpeg(4000, 3000, 92, 11);
    return jpeg;
}

void BM_FullDecode(benchmark::State& state)
{
    const fx::Bytes& jpeg = photo();
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> pixels(std::size_t(4000) * 3000 * 4);
    for (auto _ : state) {
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), 4000, 4000 * 4, 3000, TJPF_BGRX, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    tjDestroy(tj);
    state.counters["original_bytes"] = double(jpeg.size());
}

void BM_CheckOnly(benchmark::State& state)
{
    fx::TempDir dir;
    fx::writeFile(dir.path() + "/1.jpg", photo());
    for (auto _ : state) {
        if (!checkDecodesToDeclaredSize(dir.path() + "/1.jpg").ok)
            state.SkipWithError("check failed");
    }
}

// The check as an upload runs it, on its own thread while the body grows in
// the pieces a multipart parser hands over; the file is written beforehand
// so that only the check is measured.
void BM_StreamedCheck(benchmark::State& state)
{
    fx::TempDir dir;
    const std::string path = dir.path() + "/1.jpg";
    fx::writeFile(path, photo());
    const std::int64_t size = std::int64_t(photo().size());
    constexpr std::int64_t kPiece = 16 * 1024;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto check = zelvo::renditions::StreamedCheck::start(fd);
        if (fd < 0 || !check) {
            state.SkipWithError("cannot start");
            break;
        }
        for (std::int64_t at = kPiece; at < size; at += kPiece)
            check->grew(at);
        check->end(size);
        ::close(fd);
        if (!check->result().ok)
            state.SkipWithError("check failed");
    }
}

void BM_MakeRenditions(benchmark::State& state)
{
    fx::TempDir dir;
    fx::writeFile(dir.path() + "/1.jpg", photo());
    RenditionResult last;
    for (auto _ : state) {
        last = makeRenditions(dir.path() + "/1.jpg", dir.path());
        if (!last.check.ok || last.made.size() != kStandardLongEdges.size())
            state.SkipWithError("renditions failed");
    }
    if (last.made.size() == kStandardLongEdges.size()) {
        state.counters["original_bytes"] = double(photo().size());
        for (const Rendition& r : last.made) {
            const double bytes = double(fs::file_size(r.path));
            state.counters["w" + std::to_string(r.longEdge) + "_bytes"] = bytes;
            state.counters["w" + std::to_string(r.longEdge) + "_percent"] = 100.0 * bytes / double(photo().size());
        }
    }
}

} // namespace

BENCHMARK(BM_FullDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedCheck)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_MakeRenditions)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
