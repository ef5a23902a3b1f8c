#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelvo {

// At most `limit` events per key within a sliding window. Keys are client
// addresses, device ids or gallery ids; memory stays bounded because keys
// whose events have all left the window are dropped.
class RateLimiter {
public:
    RateLimiter(int limit, int64_t windowMs) : limit_(limit), windowMs_(windowMs) {}

    // Records an event and says yes, or says no and records nothing.
    bool tryAcquire(const std::string& key, int64_t now);
    // Takes back the newest event of key (an attempt that turned out fine).
    void release(const std::string& key);
    int count(const std::string& key, int64_t now);

private:
    void expire(std::deque<int64_t>& q, int64_t now) const;
    void prune(int64_t now);

    const int limit_;
    const int64_t windowMs_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<int64_t>> events_;
    int64_t lastPrune_ = 0;
};

} // namespace zelvo
