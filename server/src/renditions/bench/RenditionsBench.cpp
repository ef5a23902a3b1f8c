// What renditions cost and save on a 12 MP phone photo: a full decode (what
// any resampling from the original would start with) against the one scaled
// decode, both resamplings, encodes and crash-safe writes; and the grid
// rendition's bytes as a share of the original's (goal: at most 3 %); and,
// beside them, what a decode check alone costs (libjpeg, at 1/8 scale).
//
//   build/dev/server/src/renditions/bench/zelvo_renditions_bench

#include "DecodeCheck.h"
#include "RenditionFixtures.h"
#include "Renditions.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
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
    testdir::TempDir dir{"renditions"};
    fx::writeFile(dir.file("1.jpg"), photo());
    for (auto _ : state) {
        if (!fx::checkDecodesToDeclaredSize(dir.file("1.jpg")).ok)
            state.SkipWithError("check failed");
    }
}

void BM_MakeRenditions(benchmark::State& state)
{
    testdir::TempDir dir{"renditions"};
    fx::writeFile(dir.file("1.jpg"), photo());
    RenditionResult last;
    for (auto _ : state) {
        last = makeRenditions(dir.file("1.jpg"), dir.str());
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
BENCHMARK(BM_MakeRenditions)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
