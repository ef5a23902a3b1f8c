#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace zelvo {

// Keeps slow and idle connections from crowding out the kiosks.
// libmicrohttpd's own time-out restarts with every byte, so a client that
// trickles its headers would stay for ever: here a request's headers must
// arrive within a fixed time of the connection opening or of its previous
// answer. Beyond `maxConnections` the longest-idle connection (no request in
// progress) makes room for the new one, and each client address may have a
// bounded number of requests in progress; idle keep-alive connections do not
// count, so phones behind one Wi-Fi address are not locked out.
//
// A connection is closed by shutting its socket down, which libmicrohttpd
// sees as the peer hanging up; the descriptor itself is closed only by
// libmicrohttpd, after it told us, so a shutdown never hits a reused one.
class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds headerDeadline{10'000};
        std::size_t maxConnections = 2000;
        int perIpBusyLimit = 64; // 0: no limit
    };

    struct Entry {
        int fd = -1;
        bool busy = false;
        Clock::time_point idleSince;
        std::list<Entry*>::iterator idlePos; // valid while idle and not cut
        bool inIdle = false;
        std::string busyIp; // counted against this address while busy
    };

    explicit ConnectionGuard(Options options);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // A new connection; makes room by cutting the longest-idle one when full.
    Entry* opened(int fd);
    // libmicrohttpd is about to close it.
    void closed(Entry* e);
    // A request's headers arrived. False: that address has too many requests
    // in progress (the request is still marked busy until finished()).
    bool requestStarted(Entry* e, const std::string& ip);
    // The request was answered; the connection waits for the next one.
    void requestFinished(Entry* e);

    std::size_t open();
    uint64_t cutCount();

private:
    void makeIdle(Entry* e, Clock::time_point now);
    void leaveIdle(Entry* e);
    void cut(Entry* e);
    void sweep();

    const Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::list<Entry*> idle_; // oldest first
    std::unordered_map<std::string, int> busyPerIp_;
    std::size_t open_ = 0;
    uint64_t cuts_ = 0;
    std::thread sweeper_;
};

} // namespace zelvo
