#pragma once

#include "Records.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

class ClockSync;
class Ticker;
class TimeSource;

// Seconds from now until the job's planned capture by the estimated server
// clock; negative once the moment has passed.
double secondsToCapture(const ClockSync& clock, const SelfieJob& job);
double secondsToCapture(const ClockSync& clock, double captureAtSec);

// The whole seconds the kiosk and the visitor's phone show for a capture
// time: secondsToCapture truncated toward zero, never below 0.
//
// The number does not wait for the next poll answer to change: a single-shot
// ticker is set for the moment the truncated value will next flip, so every
// screen that shows the same capture time flips within a few milliseconds of
// the server's whole second. Call refresh() whenever the clock estimate may
// have moved (after every backend answer); setting the job refreshes too.
//
// Values that do not fit a 64-bit integer are held at its largest value; a
// capture time that is not a number counts as due.
class CaptureCountdown : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen models")
    // A capture time is set.
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(qint64 secondsLeft READ secondsLeft NOTIFY secondsLeftChanged)
    // secondsLeft in decimal ("%lld"): QML numbers cannot hold every qint64.
    Q_PROPERTY(QString secondsText READ secondsText NOTIFY secondsLeftChanged)
    // Active and nothing left to count: the moment has come.
    Q_PROPERTY(bool due READ due NOTIFY secondsLeftChanged)
public:
    // Counts nothing until attached: a screen model makes it with itself
    // and attaches it to the clock of its context when it starts.
    explicit CaptureCountdown(QObject* parent = nullptr);
    ~CaptureCountdown() override;

    // Once; a capture time set earlier is counted from now on.
    void attach(const ClockSync& clock, TimeSource& time);

    void setCaptureAtSec(std::optional<double> captureAtSec);
    void setJob(const std::optional<SelfieJob>& job);
    void clear() { setCaptureAtSec(std::nullopt); }
    std::optional<double> captureAtSec() const { return captureAtSec_; }

    bool active() const { return captureAtSec_.has_value(); }
    qint64 secondsLeft() const { return secondsLeft_; }
    QString secondsText() const;
    bool due() const { return clock_ && active() && secondsLeft_ == 0; }

    // Re-reads the server clock, updates the number and re-arms the ticker.
    Q_INVOKABLE void refresh();

    // Truncated toward zero, at least 0, held within qint64; NaN gives 0.
    static qint64 wholeSeconds(double seconds);
    // Milliseconds until wholeSeconds(seconds) drops below its value now
    // (at least 1), or nothing when it stays (already 0). Far-off values are
    // looked at again after maxDelayMs.
    static std::optional<int> msUntilNextFlip(double seconds);
    static constexpr int maxDelayMs = 60000;

signals:
    void activeChanged();
    void secondsLeftChanged();

private:
    std::optional<double> captureAtSec_;
    qint64 secondsLeft_ = 0;
    const ClockSync* clock_ = nullptr;
    Ticker* ticker_ = nullptr;
};

} // namespace glimmora
