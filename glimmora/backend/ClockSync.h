#pragma once

#include "TimeSource.h"

#include <limits>
#include <mutex>

namespace glimmora {

// The estimate of the server clock: the offset from the local monotonic
// clock, taken from the exchange with the shortest round trip, at its
// midpoint, compared within windows of 30 s.
struct ClockMath {
    static constexpr double windowMs = 30000.0;

    double offsetMs = 0;
    double bestRttMs = std::numeric_limits<double>::infinity();
    double windowStartLocalMs = -std::numeric_limits<double>::infinity();

    // server: "now_ms" of the answer; sent: local uptime before sending;
    // now: local uptime after the answer was parsed.
    void ingest(double serverMs, double sentLocalMs, double nowLocalMs);
};

class ClockSync {
public:
    explicit ClockSync(TimeSource& time) : time_(time) {}

    // Safe from any thread. Reads the local uptime from the time source.
    void ingest(double serverMs, double sentLocalMs);
    // Estimated server time now, in ms. Before any sample: the bare uptime.
    double serverNowMs() const;

    ClockMath math() const;
    // Forgets every sample: the next answer starts a fresh estimate.
    void reset();

private:
    TimeSource& time_;
    mutable std::mutex mutex_;
    ClockMath math_;
};

} // namespace glimmora
