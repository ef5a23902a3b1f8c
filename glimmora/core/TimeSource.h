#pragma once

#include <QObject>
#include <QtGlobal>

namespace glimmora {

// A timer that belongs to one screen. Screens never use QTimer directly, so
// tests can drive every period and delay from a fake clock without sleeping.
class Ticker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Ticker() override = default;

    // Repeating: the first timeout comes one interval after start.
    virtual void start(int intervalMs) = 0;
    // One timeout after delayMs, then inactive.
    virtual void startOnce(int delayMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

signals:
    void timeout();
};

// The process's sources of time: the monotonic uptime (never jumps with the
// wall clock), the wall clock, and timers. The app context owns the
// system's; tests hand the context a fake.
class TimeSource {
public:
    virtual ~TimeSource() = default;

    virtual double uptimeMs() const = 0;
    virtual qint64 wallClockMs() const = 0;
    // The ticker is owned by parent (a screen model) and dies with it.
    virtual Ticker* createTicker(QObject* parent) = 0;
};

class SystemTimeSource final : public TimeSource {
public:
    double uptimeMs() const override;
    qint64 wallClockMs() const override;
    Ticker* createTicker(QObject* parent) override;
};

} // namespace glimmora
