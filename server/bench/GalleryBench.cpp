// zelvo-gallery-bench PHOTO_DIR [PHOTOS]
// A gallery of PHOTOS (default 300) 12 MP robot-like photos on a real
// zelvo-server: the bytes of the first screen (12 cells) as grid renditions
// against originals, and the time from opening the gallery to its first 12
// cells on loopback and through a local proxy throttled to 10 Mbit/s. Writes
// the photos it used to PHOTO_DIR for renditions.sh.
#include "HttpClient.h"
#include "RenditionFixtures.h"
#include "Stand.h"
#include "TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelvo::test;
namespace fx = zelvo::renditions::fixtures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFirstScreen = 12; // 3 columns × 4 rows on a phone
constexpr int kGridPixels = 342; // a 114-point cell at 3× pixels
constexpr int kConnections = 6;  // as many as a phone's HTTP stack opens per host
constexpr double kLinkBytesPerSecond = 10e6 / 8;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One shared 10 Mbit/s downlink: every byte from the server to any client
// takes a token; tokens refill at the link's rate, bursts up to 16 KiB.
class ThrottlingProxy {
public:
    explicit ThrottlingProxy(int upstreamPort) : upstream_(upstreamPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ThrottlingProxy()
    {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(m_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : pumps_)
            t.detach(); // each ends when its sockets are shut down
    }
    int port() const { return port_; }

private:
    void acceptLoop()
    {
        while (!stop_) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            const int s = connectTo(upstream_);
            std::lock_guard lock(m_);
            fds_.push_back(c);
            fds_.push_back(s);
            pumps_.emplace_back([this, c, s] { pump(c, s, false); });
            pumps_.emplace_back([this, c, s] { pump(s, c, true); });
        }
    }
    void take(std::size_t bytes)
    {
        std::unique_lock lock(bucketMutex_);
        for (;;) {
            const auto now = Clock::now();
            tokens_ =
                std::min(16384.0, tokens_ + std::chrono::duration<double>(now - last_).count() * kLinkBytesPerSecond);
            last_ = now;
            if (tokens_ >= double(bytes)) {
                tokens_ -= double(bytes);
                return;
            }
            const double wait = (double(bytes) - tokens_) / kLinkBytesPerSecond;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            lock.lock();
        }
    }
    void pump(int from, int to, bool throttled)
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            if (throttled)
                take(std::size_t(n));
            if (::send(to, buf, std::size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::shutdown(to, SHUT_WR);
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::mutex bucketMutex_;
    double tokens_ = 0;
    Clock::time_point last_ = Clock::now();
};

std::string photoTarget(int64_t id, const std::string& token, int w)
{
    std::string t = "/zelvo/photo.php?id=" + std::to_string(id) + "&t=" + urlEncode(token);
    return w ? t + "&w=" + std::to_string(w) : t;
}

struct Opening {
    double ms = 0;
    uint64_t bytes = 0;
    bool ok = true;
};

// Opening the gallery as the app does: gallery_status, then the first
// screen's photos over kConnections keep-alive connections.
Opening openGallery(int port, const std::string& token, int w)
{
    Opening o;
    const auto t0 = Clock::now();
    HttpClient first(port, {}, 120000);
    const auto status = first.get(apiTarget("gallery_status", {{"token", token}}));
    if (status.status != 200)
        return {0, 0, false};
    std::vector<int64_t> ids;
    const auto listed = status.json(); // kept: the loop below reads into it
    for (const auto& p : listed["photos"])
        if (ids.size() < std::size_t(kFirstScreen))
            ids.push_back(p["id"].get<int64_t>());
    std::atomic<std::size_t> next{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c)
        threads.emplace_back([&] {
            HttpClient client(port, {}, 120000);
            for (std::size_t i; (i = next++) < ids.size();) {
                const auto r = client.get(photoTarget(ids[i], token, w));
                ok = ok && r.status == 200;
                bytes += r.body.size();
            }
        });
    for (auto& t : threads)
        t.join();
    o.ms = msSince(t0);
    o.bytes = bytes;
    o.ok = ok;
    return o;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: zelvo-gallery-bench PHOTO_DIR [PHOTOS]\n");
        return 2;
    }
    const std::string photoDir = argv[1];
    const int photoCount = argc > 2 ? std::atoi(argv[2]) : 300;

    const std::string dir = testdir::make("zelvo-test").string() + "/stand";
    const auto demo = runServerCommand({"demo", dir, "--json"});
    if (demo.exitCode != 0) {
        std::fprintf(stderr, "demo failed: %s\n", demo.err.c_str());
        return 1;
    }
    const auto tokens = nlohmann::json::parse(demo.out);
    const std::string robot = tokens["robot_token"], gallery = tokens["gallery_token"];
    {
        std::ofstream f(dir + "/zelvo.toml", std::ios::app);
        f << "\n[uploads]\nper_device_per_minute = 100000\n[http]\nper_ip_connection_limit = 0\n";
    }
    ServerProcess server;
    if (!server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"})) {
        std::fprintf(stderr, "serve failed: %s\n", server.stderrText().c_str());
        return 1;
    }

    // A few distinct 12 MP photos, about 4 MB each like the robot's.
    std::vector<fx::Bytes> photos;
    for (unsigned i = 0; i < 4; ++i) {
        photos.push_back(fx::photoLikeJpeg(4000, 3000, 92, 11, i + 1));
        fx::writeFile(photoDir + "/photo-" + std::to_string(i) + ".jpg", photos.back());
    }
    HttpClient client(server.port(), {}, 60000);
    const std::string boundary = "zelvo-bench-boundary";
    std::vector<int64_t> ids;
    for (int i = 0; i < photoCount; ++i) {
        const auto r =
            client.request("POST", apiTarget("robot_manual"),
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", robot}},
                           multipartBody(boundary, {}, photos[std::size_t(i) % photos.size()]));
        if (r.status != 200) {
            std::fprintf(stderr, "upload %d: %d %s\n", i, r.status, r.body.c_str());
            return 1;
        }
        ids.push_back(r.json()["photo_id"].get<int64_t>());
    }
    // Wait for the worker: every photo answers its grid width from a rendition.
    const auto waitStart = Clock::now();
    for (int64_t id : ids)
        while (client.get(photoTarget(id, gallery, 1)).headers["etag"].find("-w") == std::string::npos) {
            if (msSince(waitStart) > 30 * 60 * 1000.0) {
                std::fprintf(stderr, "renditions of %lld never appeared\n", static_cast<long long>(id));
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    std::printf("%d photos uploaded; renditions of all ready %.1f s after the last upload\n", photoCount,
                msSince(waitStart) / 1000);

    uint64_t allOriginal = 0, allGrid = 0;
    for (int64_t id : ids) {
        allOriginal += client.get(photoTarget(id, gallery, 0)).body.size();
        allGrid += client.get(photoTarget(id, gallery, kGridPixels)).body.size();
    }

    std::vector<double> loopGrid, loopOriginal;
    Opening grid{}, original{};
    for (int run = 0; run < 5; ++run) {
        grid = openGallery(server.port(), gallery, kGridPixels);
        original = openGallery(server.port(), gallery, 0);
        if (!grid.ok || !original.ok)
            return 1;
        loopGrid.push_back(grid.ms);
        loopOriginal.push_back(original.ms);
    }
    std::printf("first screen (%d cells): grid %llu bytes, originals %llu bytes: %.2f %% (goal <= 3 %%)\n",
                kFirstScreen, static_cast<unsigned long long>(grid.bytes),
                static_cast<unsigned long long>(original.bytes), 100.0 * double(grid.bytes) / double(original.bytes));
    std::printf("whole gallery (%d photos): grid %.1f MB, originals %.1f MB\n", photoCount, double(allGrid) / 1e6,
                double(allOriginal) / 1e6);
    std::printf("open to first %d cells, loopback (median of 5): grid %.1f ms, originals %.1f ms: %.1fx\n",
                kFirstScreen, median(loopGrid), median(loopOriginal), median(loopOriginal) / median(loopGrid));

    ThrottlingProxy proxy(server.port());
    std::vector<double> slowGrid;
    for (int run = 0; run < 3; ++run) {
        const auto o = openGallery(proxy.port(), gallery, kGridPixels);
        if (!o.ok)
            return 1;
        slowGrid.push_back(o.ms);
    }
    const Opening slowOriginal = openGallery(proxy.port(), gallery, 0); // ~40 s: once
    if (!slowOriginal.ok)
        return 1;
    std::printf("open to first %d cells, 10 Mbit/s link: grid %.0f ms (median of 3), originals %.0f ms: %.1fx "
                "(goal >= 10x)\n",
                kFirstScreen, median(slowGrid), slowOriginal.ms, slowOriginal.ms / median(slowGrid));
    server.stop();
    removeTree(dir + "/..");
    return 0;
}
