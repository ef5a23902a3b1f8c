// Metadata removal against the two alternatives: decoding and re-encoding
// the picture (what an image library does), and a plain copy of the bytes
// (the least any rewrite can cost).
#include "PhotoMetadata.h"

#include "JpegFixtures.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>

using namespace glimmora::testing;

namespace {

const Bytes& photo()
{
    // Noise barely compresses, so 2600×1950 at quality 95 gives about the
    // 5 MB of a phone's photo; exiv2 adds the usual EXIF, GPS, XMP and IPTC.
    static const Bytes p =
        addMetadataWithExiv2(encodeJpeg({.width = 2600, .height = 1950, .quality = 95, .noise = true}));
    return p;
}

void BM_Strip(benchmark::State& state)
{
    const Bytes& in = photo();
    for (auto _ : state) {
        auto out = glimmora::stripPhotoMetadata(std::span<const unsigned char>(in.data(), in.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["file_MB"] = double(in.size()) / 1e6;
}

void BM_Copy(benchmark::State& state)
{
    const Bytes& in = photo();
    for (auto _ : state) {
        Bytes out;
        out.reserve(in.size());
        out.insert(out.end(), in.begin(), in.end());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_DecodeReencode(benchmark::State& state)
{
    const Bytes& in = photo();
    tjhandle dec = tjInitDecompress();
    tjhandle enc = tjInitCompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    tjDecompressHeader3(dec, in.data(), static_cast<unsigned long>(in.size()), &w, &h, &ss, &cs);
    Bytes rgb(std::size_t(w) * std::size_t(h) * 3);
    for (auto _ : state) {
        tjDecompress2(dec, in.data(), static_cast<unsigned long>(in.size()), rgb.data(), w, 0, h, TJPF_RGB, 0);
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        tjCompress2(enc, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
        benchmark::DoNotOptimize(buf);
        tjFree(buf);
    }
    tjDestroy(dec);
    tjDestroy(enc);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

} // namespace

BENCHMARK(BM_Strip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeReencode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
