// zelvo-upload-ack-bench [ROUNDS] [SERVER]
// How much later than its last byte an upload is acknowledged: a 12 MP,
// about 4 MB photo-like JPEG sent ROUNDS times (default 20) on loopback to
// robot_manual of a demo stand and, alternating, to a plain sink that only
// reads the same body off its socket and answers (the receive time, the
// baseline). Both over a keep-alive connection of the same client. Prints
// ours / baseline / ratio (median, min–max, n) and ours − baseline, and how
// long after its acknowledgement each photo was listed by display_status
// (polled every 5 ms). SERVER: another zelvo-server binary to measure
// instead of the one built beside this (e.g. an older tree's, for a before
// figure).
// Goals: acknowledgement ≤ receive + 10 ms; listed ≤ 300 ms after it.
#include "Stand.h"
#include "TempDir.h"

#include <stdexcept>
#include <RenditionFixtures.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zelvo::test;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
    double median = 0, min = 0, max = 0;
};
Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {};
    return {v[v.size() / 2], v.front(), v.back()};
}

// Reads each request's head and Content-Length bytes of body, then answers
// 200: what receiving the body costs, and nothing else.
class PlainSink {
public:
    PlainSink()
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
            throw std::runtime_error("the plain sink cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~PlainSink()
    {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void run()
    {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::thread([fd] { serve(fd); }).detach();
        }
    }
    static void serve(int fd)
    {
        std::vector<char> buf(1 << 20);
        std::string head;
        for (;;) {
            std::size_t end;
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                head.append(buf.data(), std::size_t(n));
            }
            const std::size_t cl = head.find("Content-Length: ");
            std::size_t left = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
            std::size_t have = head.size() - (end + 4);
            head.clear();
            left -= std::min(left, have);
            while (left > 0) {
                const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), left));
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                left -= std::size_t(n);
            }
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (::write(fd, answer, sizeof answer - 1) < 0) {
                ::close(fd);
                return;
            }
        }
    }
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string dir = testdir::make("zelvo-test").string() + "/stand";
    // The stand made by the server measured: its database is of its version.
    std::string demoOut;
    if (argc > 2) {
        FILE* p = ::popen((std::string(argv[2]) + " demo " + dir + " --json").c_str(), "r");
        char buf[4096];
        for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            demoOut.append(buf, n);
        if (!p || ::pclose(p) != 0) {
            std::fprintf(stderr, "demo of %s failed\n", argv[2]);
            return 1;
        }
    } else {
        const auto demo = runServerCommand({"demo", dir, "--json"});
        if (demo.exitCode != 0) {
            std::fprintf(stderr, "demo failed: %s\n", demo.err.c_str());
            return 1;
        }
        demoOut = demo.out;
    }
    const auto tokens = nlohmann::json::parse(demoOut);
    const std::string robot = tokens["robot_token"], display = tokens["display_token"];
    {
        std::ofstream toml(dir + "/zelvo.toml", std::ios::app);
        toml << "[uploads]\nper_device_per_minute = 100000\n";
    }
    ServerProcess server;
    if (argc > 2)
        server.setBinary(argv[2]);
    if (!server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"})) {
        std::fprintf(stderr, "the server did not start: %s\n", server.stderrText().c_str());
        return 1;
    }
    PlainSink sink;

    const auto jpeg = zelvo::renditions::fixtures::photoLikeJpeg(4000, 3000, 92, 14);
    const std::string boundary = "zelvo-ack-bench";
    const std::string body = multipartBody(boundary, {}, Bytes(jpeg.begin(), jpeg.end()));
    const std::map<std::string, std::string> headers{{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                                     {"X-Device-Token", robot}};
    std::printf("photo: 4000 x 3000, %zu bytes; body %zu bytes; %d rounds\n", jpeg.size(), body.size(), rounds);

    HttpClient toServer(server.port(), {}, 30000), toSink(sink.port(), {}, 30000), poller(server.port(), {}, 30000);
    std::vector<double> ours, baseline, listed;
    for (int i = -2; i < rounds; ++i) { // two rounds to warm up, not counted
        auto t0 = Clock::now();
        const auto s = toSink.request("POST", apiTarget("robot_manual"), headers, body);
        const double received = msSince(t0);
        t0 = Clock::now();
        const auto r = toServer.request("POST", apiTarget("robot_manual"), headers, body);
        const double acked = msSince(t0);
        if (s.status != 200 || r.status != 200) {
            std::fprintf(stderr, "round %d: sink %d, server %d %s\n%s\n", i, s.status, r.status, r.body.c_str(),
                         server.stderrText().c_str());
            return 1;
        }
        const int64_t id = r.json()["photo_id"].get<int64_t>();
        const auto acknowledged = Clock::now();
        double seen = -1;
        while (msSince(acknowledged) < 10000) {
            const auto status = poller.get(apiTarget("display_status", {{"token", display}})).json();
            for (const auto& p : status["photos"])
                if (p["id"].get<int64_t>() == id)
                    seen = msSince(acknowledged);
            if (seen >= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (seen < 0)
            std::fprintf(stderr, "photo %lld never listed: %s\n", static_cast<long long>(id),
                         poller.get(apiTarget("display_status", {{"token", display}})).body.c_str());
        if (i < 0)
            continue;
        baseline.push_back(received);
        ours.push_back(acked);
        listed.push_back(seen);
    }
    const Stats o = stats(ours), b = stats(baseline), l = stats(listed);
    std::vector<double> extra;
    for (std::size_t i = 0; i < ours.size(); ++i)
        extra.push_back(ours[i] - baseline[i]);
    const Stats e = stats(extra);
    std::printf("%-38s %9s %9s %7s   (min-max, n=%d)\n", "upload of 4 MB, ms (median)", "ours", "baseline", "ratio",
                rounds);
    std::printf("%-38s %9.1f %9.1f %7.2f   ours %.1f-%.1f, baseline %.1f-%.1f\n", "acknowledged / received", o.median,
                b.median, o.median / b.median, o.min, o.max, b.min, b.max);
    std::printf("%-38s %9.1f %9s %7s   %.1f-%.1f   goal <= 10\n", "ours - baseline, per round", e.median, "", "", e.min,
                e.max);
    std::printf("%-38s %9.1f %9s %7s   %.1f-%.1f   goal <= 300 (a photo never listed counts -1)\n",
                "listed by display_status after ack", l.median, "", "", l.min, l.max);
    if (std::getenv("ZELVO_BENCH_LOG"))
        std::fprintf(stderr, "%s", server.stderrText().c_str());
    server.stop();
    removeTree(dir + "/..");
    return 0;
}
