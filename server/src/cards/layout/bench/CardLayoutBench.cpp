// Fit latency of a full-length greeting (goal: p99 <= 20 ms while the
// postcard screens of a busy stand ask every 600 ms), throughput with 20
// threads at once, and the print PDF with a 12 MP photo.

#include "CardLayout.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zelvo::cards::CardLayoutEngine;
using Clock = std::chrono::steady_clock;

const CardLayoutEngine& engine()
{
    static const CardLayoutEngine e(CARD_FONT_DIR);
    return e;
}

// 450 characters (all precomposed, so code points are the characters) of
// ordinary German prose.
std::string greeting450()
{
    const std::string words =
        "Liebe Oma, viele Grüße vom Weihnachtsmarkt! Es ist kalt, aber der Glühwein ist heiß und die Stimmung "
        "„super“ – bis bald… ";
    std::string t;
    int characters = 0;
    for (std::size_t i = 0;; i = (i + 1) % words.size()) {
        const auto byte = static_cast<unsigned char>(words[i]);
        if ((byte & 0xC0) != 0x80) {
            if (characters == 450)
                return t;
            ++characters;
        }
        t += words[i];
    }
}

// Per-thread figures are averaged over the threads of a run.
void reportPercentiles(benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_ms"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    state.counters["max_ms"] = benchmark::Counter(ms.back(), benchmark::Counter::kAvgThreads);
}

// arg 0: Architects Daughter 14, which does not fit: four layouts per fit.
// arg 1: Special Elite 11, which fits: the asked size plus two more.
void BM_Fit450(benchmark::State& state)
{
    const std::string text = greeting450();
    const char* font = state.range(0) == 0 ? "architects_daughter" : "special_elite";
    const int size = state.range(0) == 0 ? 14 : 11;
    engine().fit(text, font, size); // the fonts load once per shaper
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = engine().fit(text, font, size);
        benchmark::DoNotOptimize(r);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["fits"] = engine().fit(text, font, size).fits ? 1 : 0;
    reportPercentiles(state, ms);
}
BENCHMARK(BM_Fit450)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 20 threads fitting back to back: far more than 20 screens asking every
// 600 ms. items_per_second is the engine's capacity; the per-thread
// percentiles show the latency under that contention.
void BM_Fit450Threads(benchmark::State& state)
{
    const std::string text = greeting450();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = engine().fit(text, "architects_daughter", 14);
        benchmark::DoNotOptimize(r);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    reportPercentiles(state, ms);
}
BENCHMARK(BM_Fit450Threads)->Threads(20)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The stand's real pattern: 20 postcard screens, each asking every 600 ms,
// out of step with each other. One run of 25 rounds (15 s); the
// percentiles are over every fit of every thread.
void BM_Fit450Every600ms(benchmark::State& state)
{
    const std::string text = greeting450();
    constexpr int threads = 20, rounds = 25;
    for (auto _ : state) {
        std::vector<double> all;
        std::mutex allMutex;
        std::vector<std::thread> pool;
        const auto begin = Clock::now();
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::vector<double> mine;
                auto next = begin + std::chrono::milliseconds(30 * t);
                for (int r = 0; r < rounds; ++r) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::milliseconds(600);
                    const auto start = Clock::now();
                    auto fit = engine().fit(text, "architects_daughter", 14);
                    benchmark::DoNotOptimize(fit);
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                std::lock_guard lock(allMutex);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        }
        for (auto& th : pool)
            th.join();
        reportPercentiles(state, all);
        state.counters["fits_measured"] = static_cast<double>(all.size());
    }
}
BENCHMARK(BM_Fit450Every600ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::filesystem::path photo12mp(const testdir::TempDir& dir)
{
    const auto path = dir.path() / "12mp.jpg";
    constexpr int width = 4000, height = 3000;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // Some texture, so the JPEG is about as large as a camera's.
            p[0] = static_cast<unsigned char>((x * 7 + y * 3) ^ (x * y));
            p[1] = static_cast<unsigned char>(y * 255 / height);
            p[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
    tjFree(jpeg);
    tjDestroy(tj);
    return path;
}

void BM_RenderPdf12MP(benchmark::State& state)
{
    const testdir::TempDir dir("card-bench");
    const auto photo = photo12mp(dir);
    zelvo::cards::CardPrintJob job{photo,
                                   "Liebe Oma, viele Grüße vom Weihnachtsmarkt! 🎄 Deine Lena",
                                   "architects_daughter",
                                   13,
                                   {"Oma Hildegard", "Lindenstraße 7", "04109", "Leipzig"}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto pdf = engine().renderPdf(job);
        bytes = pdf.size();
        benchmark::DoNotOptimize(pdf);
    }
    state.counters["photo_bytes"] = static_cast<double>(std::filesystem::file_size(photo));
    state.counters["pdf_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPdf12MP)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
