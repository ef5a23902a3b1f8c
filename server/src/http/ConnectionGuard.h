#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelvo {

// Keeps idle and flooding connections from crowding out the kiosks. Beyond
// `maxConnections` the longest-idle connection (no request in progress) makes
// room for the new one, and with none idle the one whose request body comes
// slowest (on average since its headers, over a second at least), so
// bodies trickling in cannot hold every connection. Each client address may
// have a bounded number of requests in progress; idle keep-alive
// connections do not count, so phones behind one Wi-Fi address are not
// locked out. Time-outs are the connections' own (each has its timer); here
// is only what they share.
//
// Every request passes through here twice, from every worker thread: the
// connections are spread over shards with a lock each, and an address's
// count of requests in progress is an atomic the connection keeps between
// its requests, so the common case takes one lightly shared lock and no
// lookup. Only making room looks at all shards.
class ConnectionGuard {
public:
    struct Options {
        std::size_t maxConnections = 2000;
        int perIpBusyLimit = 64; // 0: no limit
    };

    // What a guarded connection gives the guard: a way to be asked to close.
    class Member {
    public:
        // From any thread; the connection closes itself soon after.
        virtual void cut() = 0;

    protected:
        Member() = default;
        ~Member() = default;

    private:
        friend class ConnectionGuard;
        // Guarded by the member's shard.
        std::weak_ptr<Member> self_; // null while it is being destroyed
        std::list<Member*>::iterator idlePos_;
        bool inIdle_ = false;
        std::chrono::steady_clock::time_point idleSince_;
        bool open_ = false;
        std::list<Member*>::iterator bodyPos_;
        bool inBodies_ = false;
        std::chrono::steady_clock::time_point bodySince_;
        std::atomic<int64_t> bodyBytes_{0}; // written by the member's strand, read under the shard's lock
        // The member's own (its strand, its destructor).
        unsigned shard_ = 0;
        std::shared_ptr<std::atomic<int>> busy_; // the requests in progress of busyIp_
        std::string busyIp_;
        bool busyCounted_ = false; // this member's request is in busy_
    };

    explicit ConnectionGuard(Options options) : options_(options) {}
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // A new connection, idle until its first request; makes room by cutting
    // the longest-idle one when full.
    void opened(const std::shared_ptr<Member>& m);
    // From the member's destructor.
    void closed(Member& m);
    // A request's headers arrived. False: that address has too many requests
    // in progress (the request is still counted until requestFinished()).
    bool requestStarted(Member& m, const std::string& ip);
    // The request was answered; the connection waits for the next one.
    void requestFinished(Member& m);
    // A request body is being read: the member may make room while it
    // comes slowly, until bodyEnded() or requestFinished().
    void bodyStarted(Member& m);
    static void bodyProgress(Member& m, int64_t bytes) { m.bodyBytes_.store(bytes, std::memory_order_relaxed); }
    void bodyEnded(Member& m);

    std::size_t open() const { return open_.load(std::memory_order_relaxed); }

private:
    static constexpr unsigned kShards = 16;
    struct alignas(64) Shard {
        std::mutex mutex;
        std::list<Member*> idle;   // oldest first
        std::list<Member*> bodies; // reading a request body
    };
    struct alignas(64) Addresses {
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<std::atomic<int>>> busy;
    };

    Shard& shardOf(const Member& m) { return shards_[m.shard_]; }
    static void makeIdle(Shard& s, Member& m);
    static void leaveIdle(Shard& s, Member& m);
    static void leaveBodies(Shard& s, Member& m);
    void uncount(Member& m);
    void dropAddress(Member& m);
    std::shared_ptr<Member> takeVictim();

    const Options options_;
    std::array<Shard, kShards> shards_;
    std::array<Addresses, kShards> addresses_;
    std::atomic<std::size_t> open_{0};
    std::atomic<unsigned> nextShard_{0};
};

} // namespace zelvo
