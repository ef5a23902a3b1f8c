#include "TimeSource.h"

#include <QDateTime>
#include <QTimer>

#include <ctime>

namespace glimmora {

namespace {

class SystemTicker final : public Ticker {
public:
    explicit SystemTicker(QObject* parent) : Ticker(parent), timer_(this)
    {
        // Countdowns flip on whole server seconds: coarse timers would drift
        // by up to 5 % of the interval.
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &Ticker::timeout);
    }
    void start(int intervalMs) override
    {
        timer_.setSingleShot(false);
        timer_.start(intervalMs);
    }
    void startOnce(int delayMs) override
    {
        timer_.setSingleShot(true);
        timer_.start(delayMs);
    }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

} // namespace

double SystemTimeSource::uptimeMs() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

qint64 SystemTimeSource::wallClockMs() const { return QDateTime::currentMSecsSinceEpoch(); }

Ticker* SystemTimeSource::createTicker(QObject* parent) { return new SystemTicker(parent); }

} // namespace glimmora
