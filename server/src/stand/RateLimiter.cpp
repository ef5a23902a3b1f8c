#include "RateLimiter.h"

#include <algorithm>

namespace zelvo {

void RateLimiter::expire(int64_t now)
{
    const int64_t cutoff = now - windowMs_;
    while (!order_.empty() && order_.front().at <= cutoff) {
        auto it = events_.find(order_.front().key);
        if (it != events_.end()) {
            auto& q = it->second;
            while (!q.empty() && q.front() <= cutoff)
                q.pop_front();
            if (q.empty())
                events_.erase(it);
        }
        order_.pop_front();
    }
}

bool RateLimiter::tryAcquire(const std::string& key, int64_t now)
{
    std::lock_guard lock(mutex_);
    expire(now);
    auto& q = events_[key];
    if (int(q.size()) >= limit_)
        return false;
    q.push_back(now);
    order_.push_back({now, key});
    return true;
}

void RateLimiter::release(const std::string& key)
{
    std::lock_guard lock(mutex_);
    auto it = events_.find(key);
    if (it == events_.end())
        return;
    if (!it->second.empty())
        it->second.pop_back();
    if (it->second.empty())
        events_.erase(it);
}

int RateLimiter::count(const std::string& key, int64_t now)
{
    std::lock_guard lock(mutex_);
    expire(now);
    auto it = events_.find(key);
    return it == events_.end() ? 0 : int(it->second.size());
}

int64_t RateLimiter::retryAfterMs(const std::string& key, int64_t now)
{
    std::lock_guard lock(mutex_);
    expire(now);
    auto it = events_.find(key);
    if (it == events_.end() || int(it->second.size()) < limit_)
        return 0;
    // The oldest event leaves the window first and frees a slot.
    return std::max<int64_t>(1, it->second.front() + windowMs_ - now);
}

size_t RateLimiter::trackedKeys()
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

} // namespace zelvo
