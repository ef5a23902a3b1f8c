#include "http/ConnectionGuard.h"

#include <sys/socket.h>

namespace zelvo {

ConnectionGuard::ConnectionGuard(Options options) : options_(options)
{
    sweeper_ = std::thread([this] { sweep(); });
}

ConnectionGuard::~ConnectionGuard()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
}

void ConnectionGuard::makeIdle(Entry* e, Clock::time_point now)
{
    e->idleSince = now;
    e->idlePos = idle_.insert(idle_.end(), e);
    e->inIdle = true;
}

void ConnectionGuard::leaveIdle(Entry* e)
{
    if (e->inIdle) {
        idle_.erase(e->idlePos);
        e->inIdle = false;
    }
}

void ConnectionGuard::cut(Entry* e)
{
    leaveIdle(e);
    ::shutdown(e->fd, SHUT_RDWR);
    ++cuts_;
}

ConnectionGuard::Entry* ConnectionGuard::opened(int fd)
{
    auto* e = new Entry;
    e->fd = fd;
    std::lock_guard lock(mutex_);
    ++open_;
    if (open_ > options_.maxConnections && !idle_.empty())
        cut(idle_.front());
    makeIdle(e, Clock::now());
    return e;
}

void ConnectionGuard::closed(Entry* e)
{
    if (!e)
        return;
    {
        std::lock_guard lock(mutex_);
        leaveIdle(e);
        if (!e->busyIp.empty() && --busyPerIp_[e->busyIp] <= 0)
            busyPerIp_.erase(e->busyIp);
        --open_;
    }
    delete e;
}

bool ConnectionGuard::requestStarted(Entry* e, const std::string& ip)
{
    if (!e)
        return true;
    std::lock_guard lock(mutex_);
    leaveIdle(e);
    e->busy = true;
    if (e->busyIp.empty()) {
        e->busyIp = ip;
        ++busyPerIp_[ip];
    }
    return options_.perIpBusyLimit <= 0 || busyPerIp_[ip] <= options_.perIpBusyLimit;
}

void ConnectionGuard::requestFinished(Entry* e)
{
    if (!e)
        return;
    std::lock_guard lock(mutex_);
    if (!e->busyIp.empty()) {
        if (--busyPerIp_[e->busyIp] <= 0)
            busyPerIp_.erase(e->busyIp);
        e->busyIp.clear();
    }
    e->busy = false;
    if (!e->inIdle)
        makeIdle(e, Clock::now());
}

std::size_t ConnectionGuard::open()
{
    std::lock_guard lock(mutex_);
    return open_;
}

uint64_t ConnectionGuard::cutCount()
{
    std::lock_guard lock(mutex_);
    return cuts_;
}

void ConnectionGuard::sweep()
{
    // The idle list is in the order connections became idle, so each pass
    // looks only at those past the deadline and the first one that is not.
    const auto tick = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), options_.headerDeadline / 4);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, tick);
        const auto limit = Clock::now() - options_.headerDeadline;
        while (!idle_.empty() && idle_.front()->idleSince <= limit)
            cut(idle_.front());
    }
}

} // namespace zelvo
