#pragma once

#include "TimeSource.h"

#include <QList>
#include <QPointer>

namespace glimmora::testing {

// Time that moves only when the test says so. advance() fires every ticker
// that falls due, in time order, as often as it falls due, so a 5 s poll
// fires twice in advance(10000). A test hands it to the context it builds.
class FakeTimeSource final : public TimeSource {
public:
    explicit FakeTimeSource(double uptimeMs = 1'000'000.0, qint64 wallClockMs = 1'700'000'000'000);
    ~FakeTimeSource() override;

    double uptimeMs() const override { return uptimeMs_; }
    qint64 wallClockMs() const override { return wallClockMs_; }
    Ticker* createTicker(QObject* parent) override;

    // Moves both clocks by ms, firing due tickers on the way.
    void advance(double ms);
    // Moves the clocks without firing anything (a jump, e.g. a slow answer).
    void jump(double ms);

    // Active tickers right now (to check that a screen stopped its timers).
    int activeTickers() const;

private:
    friend class FakeTicker;
    double uptimeMs_;
    qint64 wallClockMs_;
    QList<QPointer<Ticker>> tickers_;
};

} // namespace glimmora::testing
