#include "http/ConnectionGuard.h"

#include <algorithm>

namespace zelvo {

void ConnectionGuard::makeIdle(Member& m)
{
    m.idlePos_ = idle_.insert(idle_.end(), &m);
    m.inIdle_ = true;
}

void ConnectionGuard::leaveIdle(Member& m)
{
    if (m.inIdle_) {
        idle_.erase(m.idlePos_);
        m.inIdle_ = false;
    }
}

void ConnectionGuard::leaveBodies(Member& m)
{
    if (m.inBodies_) {
        bodies_.erase(m.bodyPos_);
        m.inBodies_ = false;
    }
}

// The body arriving slowest on average, over a second at least: a young one
// is judged by what it sent at once (a photo's first read is kilobytes, a
// trickle's a byte), not by a rate over a few microseconds.
ConnectionGuard::Member* ConnectionGuard::slowestBody()
{
    const auto now = std::chrono::steady_clock::now();
    Member* slowest = nullptr;
    double slowestRate = 0;
    for (Member* m : bodies_) {
        const double age = std::max(1.0, std::chrono::duration<double>(now - m->bodySince_).count());
        const double rate = double(m->bodyBytes_.load(std::memory_order_relaxed)) / age;
        if (!slowest || rate < slowestRate) {
            slowest = m;
            slowestRate = rate;
        }
    }
    return slowest;
}

void ConnectionGuard::release(Member& m)
{
    if (m.busyIp_.empty())
        return;
    if (const auto it = busyPerIp_.find(m.busyIp_); it != busyPerIp_.end() && --it->second <= 0)
        busyPerIp_.erase(it);
    m.busyIp_.clear();
}

void ConnectionGuard::opened(const std::shared_ptr<Member>& m)
{
    std::shared_ptr<Member> victim;
    {
        std::lock_guard lock(mutex_);
        m->self_ = m;
        m->open_ = true;
        ++open_;
        // One that is being destroyed cannot be asked any more; it is about
        // to leave the count anyway, so the next one goes instead.
        while (open_ > options_.maxConnections && !victim) {
            Member* next = !idle_.empty() ? idle_.front() : slowestBody();
            if (!next)
                break;
            leaveIdle(*next);
            leaveBodies(*next);
            victim = next->self_.lock();
        }
        makeIdle(*m);
    }
    if (victim)
        victim->cut(); // outside the lock: it may post to the victim's strand
}

void ConnectionGuard::closed(Member& m)
{
    std::lock_guard lock(mutex_);
    if (!m.open_)
        return;
    leaveIdle(m);
    leaveBodies(m);
    release(m);
    m.open_ = false;
    --open_;
}

bool ConnectionGuard::requestStarted(Member& m, const std::string& ip)
{
    std::lock_guard lock(mutex_);
    leaveIdle(m);
    if (m.busyIp_.empty()) {
        m.busyIp_ = ip;
        ++busyPerIp_[ip];
    }
    return options_.perIpBusyLimit <= 0 || busyPerIp_[ip] <= options_.perIpBusyLimit;
}

void ConnectionGuard::requestFinished(Member& m)
{
    std::lock_guard lock(mutex_);
    release(m);
    leaveBodies(m);
    if (!m.inIdle_)
        makeIdle(m);
}

void ConnectionGuard::bodyStarted(Member& m)
{
    std::lock_guard lock(mutex_);
    if (!m.open_ || m.inBodies_)
        return;
    m.bodySince_ = std::chrono::steady_clock::now();
    m.bodyBytes_.store(0, std::memory_order_relaxed);
    m.bodyPos_ = bodies_.insert(bodies_.end(), &m);
    m.inBodies_ = true;
}

void ConnectionGuard::bodyEnded(Member& m)
{
    std::lock_guard lock(mutex_);
    leaveBodies(m);
}

std::size_t ConnectionGuard::open()
{
    std::lock_guard lock(mutex_);
    return open_;
}

} // namespace zelvo
