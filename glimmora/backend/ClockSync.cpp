#include "ClockSync.h"

namespace glimmora {

void ClockMath::ingest(double serverMs, double sentLocalMs, double nowLocalMs)
{
    const double rttMs = nowLocalMs - sentLocalMs;
    if (nowLocalMs - windowStartLocalMs >= windowMs) {
        // A fresh window: a stale best round trip must not block the
        // estimate for longer than one window.
        bestRttMs = std::numeric_limits<double>::infinity();
        windowStartLocalMs = nowLocalMs;
        if (!(rttMs < std::numeric_limits<double>::infinity()))
            return;
    } else if (!(rttMs < bestRttMs)) {
        return;
    }
    offsetMs = serverMs - (nowLocalMs - rttMs / 2.0);
    bestRttMs = rttMs;
}

void ClockSync::ingest(double serverMs, double sentLocalMs)
{
    const double nowMs = time_.uptimeMs();
    std::lock_guard lock(mutex_);
    math_.ingest(serverMs, sentLocalMs, nowMs);
}

double ClockSync::serverNowMs() const
{
    std::lock_guard lock(mutex_);
    return math_.offsetMs + time_.uptimeMs();
}

ClockMath ClockSync::math() const
{
    std::lock_guard lock(mutex_);
    return math_;
}

void ClockSync::reset()
{
    std::lock_guard lock(mutex_);
    math_ = ClockMath{};
}

} // namespace glimmora
