#include "RateLimiter.h"

namespace zelvo {

void RateLimiter::expire(std::deque<int64_t>& q, int64_t now) const
{
    while (!q.empty() && q.front() <= now - windowMs_)
        q.pop_front();
}

void RateLimiter::prune(int64_t now)
{
    if (now - lastPrune_ < windowMs_ && events_.size() < 4096)
        return;
    lastPrune_ = now;
    for (auto it = events_.begin(); it != events_.end();) {
        expire(it->second, now);
        it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
}

bool RateLimiter::tryAcquire(const std::string& key, int64_t now)
{
    std::lock_guard lock(mutex_);
    prune(now);
    auto& q = events_[key];
    expire(q, now);
    if (int(q.size()) >= limit_)
        return false;
    q.push_back(now);
    return true;
}

void RateLimiter::release(const std::string& key)
{
    std::lock_guard lock(mutex_);
    auto it = events_.find(key);
    if (it != events_.end() && !it->second.empty())
        it->second.pop_back();
}

int RateLimiter::count(const std::string& key, int64_t now)
{
    std::lock_guard lock(mutex_);
    auto it = events_.find(key);
    if (it == events_.end())
        return 0;
    expire(it->second, now);
    return int(it->second.size());
}

} // namespace zelvo
