#include "FakeTimeSource.h"

#include <cmath>
#include <limits>

namespace glimmora::testing {

class FakeTicker final : public Ticker {
public:
    FakeTicker(FakeTimeSource& source, QObject* parent) : Ticker(parent), source_(source) {}

    void start(int intervalMs) override { arm(intervalMs, false); }
    void startOnce(int delayMs) override { arm(delayMs, true); }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }

    double dueAt() const { return dueAt_; }
    // Fires once and re-arms a repeating ticker.
    void fire()
    {
        if (once_)
            active_ = false;
        else
            dueAt_ += std::max(intervalMs_, 1.0);
        emit timeout();
    }

private:
    void arm(int ms, bool once)
    {
        intervalMs_ = ms;
        once_ = once;
        dueAt_ = source_.uptimeMs() + ms;
        active_ = true;
    }

    FakeTimeSource& source_;
    double intervalMs_ = 0;
    double dueAt_ = 0;
    bool once_ = false;
    bool active_ = false;
};

FakeTimeSource::FakeTimeSource(double uptimeMs, qint64 wallClockMs) : uptimeMs_(uptimeMs), wallClockMs_(wallClockMs) {}

FakeTimeSource::~FakeTimeSource() = default;

Ticker* FakeTimeSource::createTicker(QObject* parent)
{
    auto* ticker = new FakeTicker(*this, parent);
    tickers_.append(ticker);
    return ticker;
}

void FakeTimeSource::advance(double ms)
{
    const double target = uptimeMs_ + ms;
    for (;;) {
        FakeTicker* next = nullptr;
        double nextDue = std::numeric_limits<double>::infinity();
        tickers_.removeIf([](const QPointer<Ticker>& t) { return t.isNull(); });
        for (const auto& t : tickers_) {
            auto* fake = static_cast<FakeTicker*>(t.data());
            if (fake->isActive() && fake->dueAt() <= target && fake->dueAt() < nextDue) {
                next = fake;
                nextDue = fake->dueAt();
            }
        }
        if (!next)
            break;
        jump(nextDue - uptimeMs_);
        next->fire();
    }
    jump(target - uptimeMs_);
}

void FakeTimeSource::jump(double ms)
{
    uptimeMs_ += ms;
    wallClockMs_ += qint64(std::llround(ms));
}

int FakeTimeSource::activeTickers() const
{
    int n = 0;
    for (const auto& t : tickers_)
        if (t && t->isActive())
            ++n;
    return n;
}

} // namespace glimmora::testing
