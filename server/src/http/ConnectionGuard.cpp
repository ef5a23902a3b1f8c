#include "http/ConnectionGuard.h"

#include <algorithm>
#include <functional>

namespace zelvo {

using Clock = std::chrono::steady_clock;

void ConnectionGuard::makeIdle(Shard& s, Member& m)
{
    m.idlePos_ = s.idle.insert(s.idle.end(), &m);
    m.inIdle_ = true;
    m.idleSince_ = Clock::now();
}

void ConnectionGuard::leaveIdle(Shard& s, Member& m)
{
    if (m.inIdle_) {
        s.idle.erase(m.idlePos_);
        m.inIdle_ = false;
    }
}

void ConnectionGuard::leaveBodies(Shard& s, Member& m)
{
    if (m.inBodies_) {
        s.bodies.erase(m.bodyPos_);
        m.inBodies_ = false;
    }
}

void ConnectionGuard::uncount(Member& m)
{
    if (m.busyCounted_) {
        m.busy_->fetch_sub(1, std::memory_order_relaxed);
        m.busyCounted_ = false;
    }
}

// References to an address's count are taken and let go only under its
// shard's lock, so the map's own reference being the last one is exact.
void ConnectionGuard::dropAddress(Member& m)
{
    if (!m.busy_)
        return;
    Addresses& a = addresses_[std::hash<std::string>{}(m.busyIp_) % kShards];
    std::lock_guard lock(a.mutex);
    if (const auto it = a.busy.find(m.busyIp_); it != a.busy.end() && it->second == m.busy_ && m.busy_.use_count() == 2)
        a.busy.erase(it);
    m.busy_.reset();
    m.busyIp_.clear();
}

// The longest-idle member, else the one whose body comes slowest on
// average over a second at least: a young one is judged by what it sent at
// once (a photo's first read is kilobytes, a trickle's a byte), not by a
// rate over a few microseconds. Taken out of the lists; null when nobody
// may go. Candidates are held as shared pointers and let go only once no
// lock is held, since the last reference ends in closed().
std::shared_ptr<ConnectionGuard::Member> ConnectionGuard::takeVictim()
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::array<std::shared_ptr<Member>, kShards> idle;
        std::array<Clock::time_point, kShards> since{};
        for (unsigned i = 0; i < kShards; ++i) {
            Shard& s = shards_[i];
            std::lock_guard lock(s.mutex);
            // One being destroyed cannot be asked any more; it is about to
            // leave the count anyway, so the next one goes instead.
            while (!s.idle.empty() && !(idle[i] = s.idle.front()->self_.lock()))
                leaveIdle(s, *s.idle.front());
            if (idle[i])
                since[i] = idle[i]->idleSince_;
        }
        int oldest = -1;
        for (unsigned i = 0; i < kShards; ++i)
            if (idle[i] && (oldest < 0 || since[i] < since[std::size_t(oldest)]))
                oldest = int(i);
        if (oldest >= 0) {
            Shard& s = shards_[std::size_t(oldest)];
            const auto& m = idle[std::size_t(oldest)];
            std::lock_guard lock(s.mutex);
            // Still the same idle stretch: it did not start a request meanwhile.
            if (m->inIdle_ && m->idleSince_ == since[std::size_t(oldest)]) {
                leaveIdle(s, *m);
                leaveBodies(s, *m);
                return m;
            }
            continue;
        }
        const auto now = Clock::now();
        std::array<std::shared_ptr<Member>, kShards> slow;
        std::array<double, kShards> rate{};
        for (unsigned i = 0; i < kShards; ++i) {
            Shard& s = shards_[i];
            std::lock_guard lock(s.mutex);
            Member* slowest = nullptr;
            for (Member* m : s.bodies) {
                if (m->self_.expired())
                    continue;
                const double age = std::max(1.0, std::chrono::duration<double>(now - m->bodySince_).count());
                const double r = double(m->bodyBytes_.load(std::memory_order_relaxed)) / age;
                if (!slowest || r < rate[i]) {
                    slowest = m;
                    rate[i] = r;
                }
            }
            if (slowest)
                slow[i] = slowest->self_.lock();
        }
        int slowestShard = -1;
        for (unsigned i = 0; i < kShards; ++i)
            if (slow[i] && (slowestShard < 0 || rate[i] < rate[std::size_t(slowestShard)]))
                slowestShard = int(i);
        if (slowestShard < 0)
            return nullptr;
        Shard& s = shards_[std::size_t(slowestShard)];
        const auto& m = slow[std::size_t(slowestShard)];
        std::lock_guard lock(s.mutex);
        if (m->inBodies_) {
            leaveBodies(s, *m);
            leaveIdle(s, *m);
            return m;
        }
    }
    return nullptr;
}

void ConnectionGuard::opened(const std::shared_ptr<Member>& m)
{
    m->shard_ = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    Shard& s = shardOf(*m);
    {
        std::lock_guard lock(s.mutex);
        m->self_ = m;
        m->open_ = true;
    }
    std::shared_ptr<Member> victim;
    if (open_.fetch_add(1, std::memory_order_relaxed) + 1 > options_.maxConnections)
        victim = takeVictim(); // before the newcomer is idle: it is not its own victim
    {
        std::lock_guard lock(s.mutex);
        if (m->open_)
            makeIdle(s, *m);
    }
    if (victim)
        victim->cut(); // outside the locks: it may post to the victim's strand
}

void ConnectionGuard::closed(Member& m)
{
    // Whatever happened before: the destructor comes here last.
    uncount(m);
    dropAddress(m);
    {
        Shard& s = shardOf(m);
        std::lock_guard lock(s.mutex);
        if (!m.open_)
            return;
        leaveIdle(s, m);
        leaveBodies(s, m);
        m.open_ = false;
    }
    open_.fetch_sub(1, std::memory_order_relaxed);
}

bool ConnectionGuard::requestStarted(Member& m, const std::string& ip)
{
    {
        Shard& s = shardOf(m);
        std::lock_guard lock(s.mutex);
        leaveIdle(s, m);
    }
    if (options_.perIpBusyLimit <= 0)
        return true;
    if (!m.busyCounted_) {
        // A connection's address rarely changes (only behind a trusted
        // proxy): its count is looked up once and kept.
        if (!m.busy_ || m.busyIp_ != ip) {
            dropAddress(m);
            Addresses& a = addresses_[std::hash<std::string>{}(ip) % kShards];
            std::lock_guard lock(a.mutex);
            auto& count = a.busy[ip];
            if (!count)
                count = std::make_shared<std::atomic<int>>(0);
            m.busy_ = count;
            m.busyIp_ = ip;
        }
        m.busy_->fetch_add(1, std::memory_order_relaxed);
        m.busyCounted_ = true;
    }
    return m.busy_->load(std::memory_order_relaxed) <= options_.perIpBusyLimit;
}

void ConnectionGuard::requestFinished(Member& m)
{
    uncount(m);
    Shard& s = shardOf(m);
    std::lock_guard lock(s.mutex);
    leaveBodies(s, m);
    if (m.open_ && !m.inIdle_)
        makeIdle(s, m);
}

void ConnectionGuard::bodyStarted(Member& m)
{
    Shard& s = shardOf(m);
    std::lock_guard lock(s.mutex);
    if (!m.open_ || m.inBodies_)
        return;
    m.bodySince_ = Clock::now();
    m.bodyBytes_.store(0, std::memory_order_relaxed);
    m.bodyPos_ = s.bodies.insert(s.bodies.end(), &m);
    m.inBodies_ = true;
}

void ConnectionGuard::bodyEnded(Member& m)
{
    Shard& s = shardOf(m);
    std::lock_guard lock(s.mutex);
    leaveBodies(s, m);
}

} // namespace zelvo
