#include "http/ConnectionGuard.h"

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
        while (open_ > options_.maxConnections && !victim && !idle_.empty()) {
            Member& oldest = *idle_.front();
            leaveIdle(oldest);
            victim = oldest.self_.lock();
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
    if (!m.inIdle_)
        makeIdle(m);
}

std::size_t ConnectionGuard::open()
{
    std::lock_guard lock(mutex_);
    return open_;
}

} // namespace zelvo
