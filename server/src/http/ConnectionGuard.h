#pragma once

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
        std::weak_ptr<Member> self_; // null while it is being destroyed
        std::list<Member*>::iterator idlePos_;
        bool inIdle_ = false;
        bool open_ = false;
        std::string busyIp_; // counted against this address while busy
        std::list<Member*>::iterator bodyPos_;
        bool inBodies_ = false;
        std::chrono::steady_clock::time_point bodySince_;
        std::atomic<int64_t> bodyBytes_{0}; // written by the member's strand, read here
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

    std::size_t open();

private:
    void makeIdle(Member& m);
    void leaveIdle(Member& m);
    void release(Member& m);
    void leaveBodies(Member& m);
    Member* slowestBody();

    const Options options_;
    std::mutex mutex_;
    std::list<Member*> idle_;   // oldest first
    std::list<Member*> bodies_; // reading a request body
    std::unordered_map<std::string, int> busyPerIp_;
    std::size_t open_ = 0;
};

} // namespace zelvo
