// zelvo-cardfit-bench [VISITORS] [SECONDS] [BASELINE_SERVER]
// A demo stand on loopback; VISITORS (default 20) each take a selfie and open
// a postcard. First a flood: 500 card_fit calls of an 8,000-character word
// (25 per order, the most an order's budget lets through, all at once)
// while the robot polls every 50 ms: robot_poll's and card_fit's latency
// percentiles, for this build and, if given, for BASELINE_SERVER (another
// zelvo-server binary) on the same stand, with the ratio. Then they type:
// one card_fit of a 450-character greeting every 600 ms each, over their own
// keep-alive connection, the greeting changing by one character each time
// as it would while typing, in Latin script and, for every other visitor,
// in scripts the fallback fonts draw (Cyrillic, Chinese, Devanagari, emoji).
// Prints card_fit's latency percentiles, then the way of one card with a
// 12 MP photo: how long card_order takes and how long until the printer
// thread has sent it.
#include "Stand.h"
#include "TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zelvo::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Visitor {
    int64_t photo = 0;
    int64_t order = 0;
    std::string token;
};

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

class Setup {
public:
    explicit Setup(const std::string& dir) : dir_(dir), clock_(dir + "/../clock")
    {
        using namespace std::chrono;
        now_ = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
        tick(0);
    }
    void tick(int64_t ms)
    {
        now_ += ms;
        writeText(clock_ + ".tmp", std::to_string(now_));
        fs::rename(clock_ + ".tmp", clock_);
    }
    const std::string& clockFile() const { return clock_; }

    // A whole selfie through the robot, then an open postcard order.
    Visitor visitor(HttpClient& c, const std::string& robot, const Bytes& jpeg)
    {
        tick(60 * 1000);
        const auto code = c.get(apiTarget("robot_poll"), {{"X-Device-Token", robot}}).json()["selfie_code"]["code"];
        const auto session = c.get(apiTarget("selfie_begin", {{"code", code}})).json()["session"];
        const auto job = c.get(apiTarget("selfie_start", {{"session", session}})).json();
        tick(11 * 1000);
        const std::string boundary = "zelvo-bench-boundary";
        const std::map<std::string, std::string> ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};
        const auto up =
            c.request("POST", apiTarget("robot_upload"),
                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", robot}},
                      multipartBody(boundary, ids, jpeg));
        const auto photo = up.json().value("photo_id", int64_t(0));
        const auto start = c.get(
            apiTarget("card_start", {{"visitor_token", ids.at("visitor_token")}, {"photo_id", std::to_string(photo)}}));
        return {photo, start.json().value("order_id", int64_t(0)), ids.at("visitor_token")};
    }

private:
    std::string dir_;
    std::string clock_;
    int64_t now_ = 0;
};

std::string greeting(int variant)
{
    const std::string words = "Liebe Grüße vom Weihnachtsmarkt, es duftet nach Zimt und gebrannten Mandeln und der "
                              "Glühwein wärmt die Hände. ";
    std::string t;
    while (t.size() < 520)
        t += words;
    t.resize(520); // bytes; umlauts are two, so fewer characters
    // Cut to 449 characters and one that changes, as a visitor types.
    std::string out;
    int chars = 0;
    for (std::size_t i = 0; i < t.size() && chars < 449; ++i) {
        out += t[i];
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 &&
            (i + 1 == t.size() || (static_cast<unsigned char>(t[i + 1]) & 0xC0) != 0x80))
            ++chars;
    }
    out += char('a' + variant % 26);
    return out;
}

// Another visitor's greeting: the fallback fonts at work on every check.
std::string mixedGreeting(int variant)
{
    std::string t = "Привет из Лейпцига! 来自莱比锡的问候 लाइपज़िग से शुभकामनाएँ "
                    "🇩🇪👍🏽🎄 ";
    while (t.size() < 900)
        t += "Liebe Grüße vom Weihnachtsmarkt ";
    std::string out;
    int chars = 0;
    for (std::size_t i = 0; i < t.size() && chars < 430; ++i) {
        out += t[i];
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80)
            ++chars;
    }
    while ((static_cast<unsigned char>(out.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(out.back()) >= 0xC0)
        out.pop_back();
    out += char('a' + variant % 26);
    return out;
}

struct FloodFigures {
    double pollP50 = 0, pollP99 = 0, fitP50 = 0, fitP99 = 0;
    std::size_t polls = 0, fits = 0;
    int refused = 0;
};

// 500 fits of one 8,000-character word while the robot polls.
FloodFigures flood(const std::string& binary, const std::string& dir, const std::string& robot,
                   const std::vector<Visitor>& all)
{
    FloodFigures f;
    ServerProcess server;
    if (!binary.empty())
        server.setBinary(binary);
    if (!server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"}))
        return f;
    const std::string word(8000, 'W');
    std::atomic<bool> done{false};
    std::vector<double> polls;
    std::thread poller([&] {
        HttpClient client(server.port(), "127.0.4.1", 5000);
        while (!done && polls.size() < 2000) {
            const auto t0 = Clock::now();
            client.get(apiTarget("robot_poll"), {{"X-Device-Token", robot}});
            polls.push_back(msSince(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::mutex m;
    std::vector<double> fits;
    std::vector<std::thread> threads;
    const std::size_t orders = std::min<std::size_t>(all.size(), 20);
    for (std::size_t v = 0; v < orders; ++v) {
        threads.emplace_back([&, v] {
            HttpClient client(server.port(), "127.0.5." + std::to_string(1 + v), 10000);
            std::vector<double> mine;
            int refused = 0;
            for (std::size_t i = 0; i < 500 / orders; ++i) {
                const auto t0 = Clock::now();
                const auto r = client.get(apiTarget("card_fit",
                                                    {{"order_id", std::to_string(all[v].order)},
                                                     {"visitor_token", all[v].token},
                                                     {"content", word},
                                                     {"font_family", "architects_daughter"},
                                                     {"font_size", "12"}}));
                mine.push_back(msSince(t0));
                refused += r.status != 200;
            }
            std::lock_guard lock(m);
            fits.insert(fits.end(), mine.begin(), mine.end());
            f.refused += refused;
        });
    }
    for (auto& t : threads)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    poller.join();
    server.stop();
    f.polls = polls.size();
    f.fits = fits.size();
    f.pollP50 = percentile(polls, 0.50);
    f.pollP99 = percentile(polls, 0.99);
    f.fitP50 = percentile(fits, 0.50);
    f.fitP99 = percentile(fits, 0.99);
    return f;
}

void printFlood(const char* who, const FloodFigures& f)
{
    std::printf("  %-8s robot_poll p50 %.2f ms, p99 %.2f ms (%zu polls); card_fit 8,000 chars p50 %.2f ms, "
                "p99 %.2f ms (%zu calls, %d not 200)\n",
                who, f.pollP50, f.pollP99, f.polls, f.fitP50, f.fitP99, f.fits, f.refused);
}

} // namespace

// A demo stand made by `binary` (empty: this build), with one open postcard
// order per visitor: a baseline server opens only a stand of its own making.
struct BenchStand {
    std::string dir, robot;
    std::vector<Visitor> visitors;
};

std::optional<BenchStand> prepareStand(const std::string& binary, int visitors)
{
    BenchStand b;
    b.dir = testdir::make("zelvo-test").string() + "/stand";
    std::string out;
    if (binary.empty()) {
        const auto demo = runServerCommand({"demo", b.dir, "--json"});
        if (demo.exitCode != 0) {
            std::fprintf(stderr, "demo failed: %s\n", demo.err.c_str());
            return std::nullopt;
        }
        out = demo.out;
    } else {
        FILE* p = ::popen((binary + " demo '" + b.dir + "' --json 2>/dev/null").c_str(), "r");
        if (!p)
            return std::nullopt;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        if (::pclose(p) != 0)
            return std::nullopt;
    }
    b.robot = nlohmann::json::parse(out)["robot_token"];
    Setup setup(b.dir);
    // The test clock only to make the selfies quick; typing runs on real time.
    ServerProcess server;
    if (!binary.empty())
        server.setBinary(binary);
    if (!server.start({"serve", "--data", b.dir, "--listen", "127.0.0.1:0", "--test-clock-file", setup.clockFile()}))
        return std::nullopt;
    HttpClient c(server.port());
    for (int i = 0; i < visitors; ++i)
        b.visitors.push_back(setup.visitor(c, b.robot, smallJpeg(320, 240, unsigned(i + 1))));
    server.stop();
    return b;
}

int main(int argc, char** argv)
{
    const int visitors = argc > 1 ? std::atoi(argv[1]) : 20;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const std::string baseline = argc > 3 ? argv[3] : "";
    const auto stand = prepareStand("", visitors);
    if (!stand)
        return 1;
    const std::string& dir = stand->dir;
    const std::string& robot = stand->robot;
    const std::vector<Visitor>& all = stand->visitors;
    Setup setup(dir);
    std::printf("flood: 500 card_fit calls of an 8,000-character word (%zu orders at once) while the robot polls "
                "every 50 ms:\n",
                std::min<std::size_t>(all.size(), 20));
    const FloodFigures ours = flood("", dir, robot, all);
    printFlood("ours", ours);
    if (!baseline.empty()) {
        const auto baseStand = prepareStand(baseline, visitors);
        if (!baseStand) {
            std::fprintf(stderr, "the baseline server made no stand\n");
            return 1;
        }
        const FloodFigures base = flood(baseline, baseStand->dir, baseStand->robot, baseStand->visitors);
        removeTree(fs::path(baseStand->dir).parent_path().string());
        printFlood("baseline", base);
        std::printf("  ratio    robot_poll p50 %.3g, card_fit p50 %.3g (ours / baseline)\n",
                    base.pollP50 > 0 ? ours.pollP50 / base.pollP50 : 0,
                    base.fitP50 > 0 ? ours.fitP50 / base.fitP50 : 0);
    }

    ServerProcess server;
    if (!server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"}))
        return 1;

    std::mutex m;
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    const auto begin = Clock::now() + std::chrono::milliseconds(200);
    std::vector<std::thread> threads;
    for (int v = 0; v < visitors; ++v) {
        threads.emplace_back([&, v] {
            HttpClient client(server.port(), "127.0.3." + std::to_string(1 + v), 5000);
            std::vector<double> mine;
            auto next = begin + std::chrono::microseconds(int64_t(v) * 600000 / visitors);
            for (int i = 0; i < seconds * 1000 / 600; ++i, next += std::chrono::milliseconds(600)) {
                std::this_thread::sleep_until(next);
                const auto t0 = Clock::now();
                const auto r = client.get(apiTarget("card_fit",
                                                    {{"order_id", std::to_string(all[std::size_t(v)].order)},
                                                     {"visitor_token", all[std::size_t(v)].token},
                                                     {"content", v % 2 ? mixedGreeting(i) : greeting(i)},
                                                     {"font_family", "architects_daughter"},
                                                     {"font_size", "12"}}));
                const double ms = msSince(t0);
                if (r.status == 200 && r.json().contains("fits"))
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
    std::printf("card_fit, 450 characters, %d visitors typing (one check per 600 ms each; every other one in Cyrillic, "
                "Chinese, Devanagari and emoji), %d s:\n",
                visitors, seconds);
    std::printf("  %zu answers, %d failures; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latencies.size(),
                failures.load(), percentile(latencies, 0.50), percentile(latencies, 0.99), percentile(latencies, 1.0));
    server.stop();

    // One card with a 12 MP photo, paid at once: the order answers without
    // waiting for the PDF, which the printer thread makes afterwards.
    if (!server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0", "--test-clock-file", setup.clockFile()}))
        return 1;
    HttpClient c(server.port());
    const Visitor big = setup.visitor(c, robot, smallJpeg(4000, 3000, 7));
    auto t0 = Clock::now();
    const auto placed = c.get(apiTarget("card_order",
                                        {{"order_id", std::to_string(big.order)},
                                         {"visitor_token", big.token},
                                         {"content",
                                          "Liebe Oma, viele Grüße vom Weihnachtsmarkt! "
                                          "Bis bald… Deine Lena 🎄"},
                                         {"font_family", "special_elite"},
                                         {"font_size", "11"},
                                         {"name", "Oma Hildegard"},
                                         {"street", "Lindenstraße 7"},
                                         {"zip", "04109"},
                                         {"city", "Leipzig"}}));
    const double orderMs = msSince(t0);
    if (placed.status != 200)
        std::fprintf(stderr, "card_order: %d %s\n", placed.status, placed.body.c_str());
    setup.tick(6000); // the demo's test payment is due
    t0 = Clock::now();
    const auto statusTarget =
        apiTarget("card_status", {{"order_id", std::to_string(big.order)}, {"visitor_token", big.token}});
    double slowestStatus = 0;
    bool sent = false;
    while (!sent && msSince(t0) < 20000) {
        const auto s0 = Clock::now();
        sent = c.get(statusTarget).json().value("sent", false);
        slowestStatus = std::max(slowestStatus, msSince(s0));
        if (!sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double sentMs = msSince(t0);
    const auto pdf = fs::path(dir) / "cards" / (std::to_string(big.order) + ".pdf");
    std::printf("one card, 12 MP photo (%lld bytes JPEG): card_order %d in %.2f ms; paid -> sent in %.0f ms "
                "(slowest card_status meanwhile %.2f ms); PDF %lld bytes\n",
                static_cast<long long>(fs::file_size(fs::path(dir) / "photos" / (std::to_string(big.photo) + ".jpg"))),
                placed.status, orderMs, sentMs, slowestStatus,
                sent ? static_cast<long long>(fs::file_size(pdf)) : -1LL);
    server.stop();
    removeTree(fs::path(dir).parent_path().string());
    return failures.load() == 0 && sent ? 0 : 1;
}
