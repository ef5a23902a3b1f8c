// Cost of one rate-limited request as the number of tracked client
// addresses grows: it must stay flat, or a flood from many addresses slows
// every limited action for everyone.
#include "stand/RateLimiter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

static void limitedRequest(benchmark::State& state)
{
    const int addresses = int(state.range(0));
    zelvo::RateLimiter limiter(10, 60'000);
    std::vector<std::string> keys;
    keys.reserve(addresses);
    for (int i = 0; i < addresses; ++i)
        keys.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256));
    int64_t now = 0;
    for (const auto& k : keys)
        limiter.tryAcquire(k, now);
    size_t i = 0;
    for (auto _ : state) {
        // One millisecond per request: the window keeps every address tracked.
        benchmark::DoNotOptimize(limiter.tryAcquire(keys[i], ++now));
        i = (i + 1) % keys.size();
    }
    state.counters["tracked"] = double(limiter.trackedKeys());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(limitedRequest)->Arg(100)->Arg(4096)->Arg(40000)->Arg(400000);

BENCHMARK_MAIN();
