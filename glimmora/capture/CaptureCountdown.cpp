#include "CaptureCountdown.h"

#include "ClockSync.h"
#include "TimeSource.h"

#include <cmath>
#include <limits>

namespace glimmora {

double secondsToCapture(const ClockSync& clock, double captureAtSec)
{
    return captureAtSec - clock.serverNowMs() / 1000.0;
}

double secondsToCapture(const ClockSync& clock, const SelfieJob& job)
{
    return secondsToCapture(clock, job.captureAtSec);
}

CaptureCountdown::CaptureCountdown(QObject* parent) : QObject(parent) {}

void CaptureCountdown::attach(const ClockSync& clock, TimeSource& time)
{
    if (clock_)
        return;
    clock_ = &clock;
    ticker_ = time.createTicker(this);
    connect(ticker_, &Ticker::timeout, this, &CaptureCountdown::refresh);
    refresh();
}

CaptureCountdown::~CaptureCountdown() = default;

qint64 CaptureCountdown::wholeSeconds(double seconds)
{
    if (!(seconds >= 1))
        return 0; // also NaN
    // 2^63 is the first double beyond qint64.
    if (seconds >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    return qint64(std::trunc(seconds));
}

std::optional<int> CaptureCountdown::msUntilNextFlip(double seconds)
{
    const qint64 whole = wholeSeconds(seconds);
    if (whole == 0)
        return std::nullopt;
    // Beyond 2^40 s a millisecond no longer shows in the double, and the next
    // flip is thousands of years away anyway.
    if (seconds > 1099511627776.0)
        return maxDelayMs;
    // The value drops when the seconds fall below `whole`: strictly after
    // (seconds − whole), hence the +1 on the whole milliseconds.
    const double ms = std::floor((seconds - double(whole)) * 1000.0) + 1.0;
    if (ms >= maxDelayMs)
        return maxDelayMs;
    return std::max(1, int(ms));
}

void CaptureCountdown::setCaptureAtSec(std::optional<double> captureAtSec)
{
    const bool wasActive = active();
    const bool wasDue = due();
    const qint64 before = secondsLeft_;
    captureAtSec_ = captureAtSec;
    refresh();
    if (wasActive != active())
        emit activeChanged();
    // due follows active as well as the number.
    if (before == secondsLeft_ && wasDue != due())
        emit secondsLeftChanged();
}

void CaptureCountdown::setJob(const std::optional<SelfieJob>& job)
{
    setCaptureAtSec(job ? std::optional<double>(job->captureAtSec) : std::nullopt);
}

QString CaptureCountdown::secondsText() const { return QString::number(secondsLeft_); }

void CaptureCountdown::refresh()
{
    if (!clock_)
        return;
    qint64 value = 0;
    std::optional<int> next;
    if (captureAtSec_) {
        const double seconds = secondsToCapture(*clock_, *captureAtSec_);
        value = wholeSeconds(seconds);
        next = msUntilNextFlip(seconds);
    }
    if (next)
        ticker_->startOnce(*next);
    else
        ticker_->stop();
    if (value != secondsLeft_) {
        secondsLeft_ = value;
        emit secondsLeftChanged();
    }
}

} // namespace glimmora
