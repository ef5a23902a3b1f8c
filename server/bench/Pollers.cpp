// zelvo-pollers PORT ROBOT_TOKEN [CLIENTS] [SECONDS] [STALLED]
// CLIENTS keep-alive connections each poll robot_poll once a second, like
// kiosks do, while STALLED connections sit on half a request. Prints the
// latency percentiles of all polls.
#include "HttpClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace zelvo::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: zelvo-pollers PORT ROBOT_TOKEN [CLIENTS] [SECONDS] [STALLED]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string token = argv[2];
    const int clients = argc > 3 ? std::atoi(argv[3]) : 200;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
    const int stalledCount = argc > 5 ? std::atoi(argv[5]) : 20;

    std::vector<int> stalled;
    for (int i = 0; i < stalledCount; ++i) {
        const int fd = connectTo(port, "127.0.0.250");
        if (fd >= 0 && ::send(fd, "GET /zelvo/api.php?action=rob", 29, MSG_NOSIGNAL) > 0)
            stalled.push_back(fd);
    }

    std::mutex m;
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Spread over addresses as separate kiosks would be.
            HttpClient client(port, "127.0.2." + std::to_string(1 + c / 50), 5000);
            std::vector<double> mine;
            // Each client polls at its own phase within the second.
            auto next = start + std::chrono::microseconds(int64_t(c) * 1000000 / clients);
            for (int i = 0; i < seconds; ++i, next += std::chrono::seconds(1)) {
                std::this_thread::sleep_until(next);
                const auto t0 = Clock::now();
                const auto r = client.get(apiTarget("robot_poll"), {{"X-Device-Token", token}});
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (r.status == 200)
                    mine.push_back(ms);
                else
                    ++failures;
            }
            std::lock_guard lock(m);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads)
        t.join();
    for (int fd : stalled)
        ::close(fd);
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, std::size_t(p * double(latencies.size())))];
    };
    std::printf("pollers: %d clients x %d s at 1 Hz, %zu stalled connections: %zu ok, %d failed\n", clients, seconds,
                stalled.size(), latencies.size(), failures.load());
    std::printf("pollers latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.90), pct(0.99),
                latencies.empty() ? 0.0 : latencies.back());
    return failures == 0 ? 0 : 1;
}
