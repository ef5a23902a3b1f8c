#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelvo {

// At most `limit` events per key within a sliding window. Keys are client
// addresses, device ids or gallery ids. Every event also joins one queue in
// time order, so expiring old events costs the same however many keys are
// tracked: each call pops only what left the window since the last one.
class RateLimiter {
public:
    RateLimiter(int limit, int64_t windowMs) : limit_(limit), windowMs_(windowMs) {}

    // Records an event and says yes, or says no and records nothing.
    bool tryAcquire(const std::string& key, int64_t now);
    // Takes back the newest event of key (an attempt that turned out fine).
    void release(const std::string& key);
    int count(const std::string& key, int64_t now);
    // How long until key may have an event again: 0 when it may now.
    int64_t retryAfterMs(const std::string& key, int64_t now);
    // Keys with events in the window (for tests and the benchmark).
    size_t trackedKeys();

private:
    void expire(int64_t now);

    const int limit_;
    const int64_t windowMs_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<int64_t>> events_;
    struct Entry {
        int64_t at;
        std::string key;
    };
    // Every recorded event in the order recorded. An entry whose event was
    // released stays until it expires and then finds nothing to remove.
    std::deque<Entry> order_;
};

} // namespace zelvo
