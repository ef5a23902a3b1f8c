// The connection guard on its own: who makes room at the cap, the count of
// requests in progress per address, and members opening, working and
// closing on many threads at once.
#include "http/ConnectionGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zelvo;

namespace {

struct Member final : ConnectionGuard::Member {
    explicit Member(ConnectionGuard& g) : guard(g) {}
    ~Member() { guard.closed(*this); }
    void cut() override { cuts.fetch_add(1); }
    ConnectionGuard& guard;
    std::atomic<int> cuts{0};
};

using Members = std::vector<std::shared_ptr<Member>>;

Members openMany(ConnectionGuard& g, int n)
{
    Members ms;
    for (int i = 0; i < n; ++i) {
        ms.push_back(std::make_shared<Member>(g));
        g.opened(ms.back());
    }
    return ms;
}

void request(ConnectionGuard& g, Member& m)
{
    g.requestStarted(m, "10.0.0.1");
    g.requestFinished(m);
}

std::vector<int> cutOnes(const Members& ms)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < ms.size(); ++i)
        if (ms[i]->cuts > 0)
            out.push_back(int(i));
    return out;
}

} // namespace

// The connections are spread over several locks; the one idle longest is
// still the one to go, wherever it is kept.
TEST(ConnectionGuard, TheLongestIdleGoesWhereverItIsKept)
{
    for (const int oldest : {0, 5, 17, 39}) {
        ConnectionGuard g({40, 0});
        Members ms = openMany(g, 40);
        for (std::size_t i = 0; i < ms.size(); ++i)
            if (int(i) != oldest)
                request(g, *ms[i]);
        auto late = openMany(g, 1);
        EXPECT_EQ(cutOnes(ms), std::vector<int>{oldest}) << oldest;
        EXPECT_EQ(g.open(), 41u);
    }
}

// With nobody idle, the body that comes slowest makes room, and a
// connection with a request in progress but no body is never cut.
TEST(ConnectionGuard, WithNobodyIdleTheSlowestBodyGoes)
{
    ConnectionGuard g({20, 0});
    Members ms = openMany(g, 20);
    for (auto& m : ms)
        g.requestStarted(*m, "10.0.0.1");
    for (std::size_t i = 10; i < ms.size(); ++i) {
        g.bodyStarted(*ms[i]);
        ConnectionGuard::bodyProgress(*ms[i], int64_t(i == 13 ? 5 : 100000 + i));
    }
    auto late = openMany(g, 1);
    EXPECT_EQ(cutOnes(ms), std::vector<int>{13});
    // A body that ended is no longer a candidate; nobody is left to go.
    for (std::size_t i = 10; i < ms.size(); ++i)
        g.bodyEnded(*ms[i]);
    auto later = openMany(g, 1);
    EXPECT_EQ(cutOnes(ms), std::vector<int>{13});
}

// A member closed is no room: whatever it is told after closing, it never
// turns up as the idle one to cut.
TEST(ConnectionGuard, AClosedMemberIsNeverCut)
{
    ConnectionGuard g({4, 0});
    Members ms = openMany(g, 4);
    g.requestStarted(*ms[0], "10.0.0.1");
    g.closed(*ms[0]);
    g.requestFinished(*ms[0]); // late news of its last request
    EXPECT_EQ(g.open(), 3u);
    for (std::size_t i = 1; i < ms.size(); ++i) // all younger than its news
        request(g, *ms[i]);
    auto two = openMany(g, 2); // five open: one must go
    EXPECT_EQ(ms[0]->cuts, 0);
    EXPECT_EQ(cutOnes(ms), std::vector<int>{1});
}

TEST(ConnectionGuard, RequestsInProgressAreCountedPerAddress)
{
    ConnectionGuard g({100, 2});
    Members ms = openMany(g, 5);
    EXPECT_TRUE(g.requestStarted(*ms[0], "10.0.0.1"));
    EXPECT_TRUE(g.requestStarted(*ms[1], "10.0.0.1"));
    EXPECT_FALSE(g.requestStarted(*ms[2], "10.0.0.1")) << "the third at once is one too many";
    EXPECT_TRUE(g.requestStarted(*ms[3], "10.0.0.2")) << "another address has its own count";
    g.requestFinished(*ms[2]);
    g.requestFinished(*ms[0]);
    EXPECT_TRUE(g.requestStarted(*ms[0], "10.0.0.1")) << "answered ones are no longer counted";
    // A connection that goes takes its request with it.
    g.closed(*ms[1]);
    EXPECT_TRUE(g.requestStarted(*ms[2], "10.0.0.1"));
    EXPECT_FALSE(g.requestStarted(*ms[4], "10.0.0.1"));
    g.requestFinished(*ms[4]);
    // Behind a proxy one connection brings requests of several addresses.
    g.requestFinished(*ms[0]);
    EXPECT_TRUE(g.requestStarted(*ms[0], "10.0.0.2"));
    EXPECT_FALSE(g.requestStarted(*ms[4], "10.0.0.2"));
    g.requestFinished(*ms[4]);
    g.requestFinished(*ms[0]);
    g.requestFinished(*ms[3]);
    EXPECT_TRUE(g.requestStarted(*ms[4], "10.0.0.2"));
    EXPECT_TRUE(g.requestStarted(*ms[3], "10.0.0.2"));
}

// Workers answer requests on their connections while new ones keep coming
// past the cap and cut old ones, and connections close as they are cut.
// Bounded: a fixed number of rounds. Afterwards every count is back where
// it started.
TEST(ConnectionGuard, ManyThreadsAtOnceLeaveTheCountsRight)
{
    constexpr int kCap = 64;
    constexpr int kWorkers = 6;
    // Two workers per address and the opener on one of them: never more
    // than three requests of an address at once, unless counts leak.
    ConnectionGuard g({kCap, 3});
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            const std::string ip = "10.0.0." + std::to_string(w % 3);
            for (int round = 0; round < 200; ++round) {
                Members mine = openMany(g, 8);
                for (int r = 0; r < 50; ++r)
                    for (auto& m : mine) {
                        if (m->cuts > 0)
                            continue; // it closes as soon as it is told
                        EXPECT_TRUE(g.requestStarted(*m, ip));
                        if (r % 7 == 0) {
                            g.bodyStarted(*m);
                            ConnectionGuard::bodyProgress(*m, r);
                        }
                        g.requestFinished(*m);
                    }
            }
        });
    std::thread opener([&] {
        while (!stop) {
            Members burst = openMany(g, 16);
            for (auto& m : burst)
                request(g, *m);
        }
    });
    for (auto& t : workers)
        t.join();
    stop = true;
    opener.join();
    EXPECT_EQ(g.open(), 0u);
    // Nothing is left counted: three requests of one address fit, a fourth does not.
    Members after = openMany(g, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(g.requestStarted(*after[std::size_t(i)], "10.0.0.1")) << i;
    EXPECT_FALSE(g.requestStarted(*after[3], "10.0.0.1"));
}
