// The countdown number flips on the server's whole seconds.
#include "CaptureCountdown.h"
#include "ClockSync.h"
#include "FakeTimeSource.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>

using namespace glimmora;
using glimmora::testing::FakeTimeSource;

namespace {

constexpr double serverStartMs = 1'700'000'000'000.0;

// A fake clock with the server clock estimate pinned to it: server time is
// serverStartMs at the start of the test and moves with advance().
struct Clock {
    FakeTimeSource time;
    ClockSync sync{time};
    Clock() { sync.ingest(serverStartMs, time.uptimeMs()); }
    double serverSec() const { return sync.serverNowMs() / 1000.0; }
};

} // namespace

class CaptureCountdownTest : public QObject {
    Q_OBJECT
private slots:
    void flipsOnTheServerSecond();
    void countsDownWithoutPolls();
    void dueAndStoppedBelowOne_data();
    void dueAndStoppedBelowOne();
    void followsAMovedClockEstimate();
    void absurdValues_data();
    void absurdValues();
    void clearStops();
    void nextFlip_data();
    void nextFlip();
    void secondsToCaptureReadsTheServerClock();
    void countsOnlyOnceAttached();
};

void CaptureCountdownTest::flipsOnTheServerSecond()
{
    Clock clock;
    CaptureCountdown countdown;
    countdown.attach(clock.sync, clock.time);
    const double captureAt = clock.serverSec() + 10.4;
    countdown.setCaptureAtSec(captureAt);
    QCOMPARE(countdown.secondsLeft(), 10);
    QCOMPARE(countdown.secondsText(), QStringLiteral("10"));
    QVERIFY(!countdown.due());

    QList<double> flipsAtServerSec;
    connect(&countdown, &CaptureCountdown::secondsLeftChanged, this,
            [&] { flipsAtServerSec.append(clock.serverSec()); });
    clock.time.advance(399);
    QCOMPARE(countdown.secondsLeft(), 10);
    clock.time.advance(2);
    QCOMPARE(countdown.secondsLeft(), 9);
    QCOMPARE(flipsAtServerSec.size(), 1);
    // The flip came within 1 ms after the moment 9 became true.
    const double boundary = captureAt - 10.0;
    QVERIFY2(flipsAtServerSec[0] > boundary && flipsAtServerSec[0] - boundary <= 0.0015,
             qPrintable(QString::number((flipsAtServerSec[0] - boundary) * 1000, 'f', 3)));
}

void CaptureCountdownTest::countsDownWithoutPolls()
{
    Clock clock;
    CaptureCountdown countdown;
    countdown.attach(clock.sync, clock.time);
    const double captureAt = clock.serverSec() + 3.25;
    countdown.setCaptureAtSec(captureAt);
    QList<qint64> shown;
    QList<double> lateMs;
    connect(&countdown, &CaptureCountdown::secondsLeftChanged, this, [&] {
        shown.append(countdown.secondsLeft());
        // Compare with the true value a hair before now: must already be lower.
        lateMs.append((clock.serverSec() - (captureAt - double(countdown.secondsLeft() + 1))) * 1000);
    });
    clock.time.advance(5000);
    QCOMPARE(shown, (QList<qint64>{2, 1, 0}));
    for (double ms : lateMs)
        QVERIFY2(ms > 0 && ms <= 1.5, qPrintable(QString::number(ms)));
    QVERIFY(countdown.due());
    QCOMPARE(clock.time.activeTickers(), 0);
}

void CaptureCountdownTest::dueAndStoppedBelowOne_data()
{
    QTest::addColumn<double>("ahead");
    QTest::newRow("0.9 s ahead") << 0.9;
    QTest::newRow("just passed") << -0.7;
    QTest::newRow("long passed") << -3600.0;
}

void CaptureCountdownTest::dueAndStoppedBelowOne()
{
    QFETCH(double, ahead);
    Clock clock;
    CaptureCountdown countdown;
    countdown.attach(clock.sync, clock.time);
    QSignalSpy changed(&countdown, &CaptureCountdown::secondsLeftChanged);
    countdown.setCaptureAtSec(clock.serverSec() + ahead);
    QVERIFY(countdown.active());
    QCOMPARE(countdown.secondsLeft(), 0);
    QVERIFY(countdown.due());
    // due went from false to true even though the number stayed 0.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(clock.time.activeTickers(), 0);
}

void CaptureCountdownTest::followsAMovedClockEstimate()
{
    Clock clock;
    CaptureCountdown countdown;
    countdown.attach(clock.sync, clock.time);
    const double captureAt = clock.serverSec() + 5.5;
    countdown.setCaptureAtSec(captureAt);
    QCOMPARE(countdown.secondsLeft(), 5);

    // A new window: a later answer says the server is 700 ms further on.
    clock.time.advance(30000 - 30000); // no time passes
    clock.time.jump(100);
    clock.sync.reset();
    clock.sync.ingest(serverStartMs + 800, clock.time.uptimeMs());
    countdown.refresh();
    QCOMPARE(countdown.secondsLeft(), 4); // 5.5 − 0.8 = 4.7
    QList<double> flips;
    connect(&countdown, &CaptureCountdown::secondsLeftChanged, this, [&] { flips.append(clock.serverSec()); });
    clock.time.advance(1000);
    QCOMPARE(countdown.secondsLeft(), 3);
    QCOMPARE(flips.size(), 1);
    QVERIFY(flips[0] - (captureAt - 4.0) > 0 && flips[0] - (captureAt - 4.0) <= 0.0015);
}

void CaptureCountdownTest::absurdValues_data()
{
    QTest::addColumn<double>("captureAtSec");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("1e300") << 1e300 << max << QStringLiteral("9223372036854775807");
    QTest::newRow("just beyond 2^63") << 9.3e18 << max << QStringLiteral("9223372036854775807");
    QTest::newRow("infinity") << qInf() << max << QStringLiteral("9223372036854775807");
    QTest::newRow("-1e300") << -1e300 << qint64(0) << QStringLiteral("0");
    QTest::newRow("NaN") << qQNaN() << qint64(0) << QStringLiteral("0");
}

void CaptureCountdownTest::absurdValues()
{
    QFETCH(double, captureAtSec);
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    Clock clock;
    CaptureCountdown countdown;
    countdown.attach(clock.sync, clock.time);
    int fired = 0;
    connect(&countdown, &CaptureCountdown::secondsLeftChanged, this, [&] { ++fired; });
    countdown.setCaptureAtSec(captureAtSec);
    QCOMPARE(countdown.secondsLeft(), seconds);
    QCOMPARE(countdown.secondsText(), text);
    const int firedAtStart = fired;
    // Ten minutes on: no crash, no flood of timer events, nothing changes.
    clock.time.advance(600000);
    QCOMPARE(countdown.secondsLeft(), seconds);
    QCOMPARE(fired, firedAtStart);
}

void CaptureCountdownTest::clearStops()
{
    Clock clock;
    CaptureCountdown countdown;
    countdown.attach(clock.sync, clock.time);
    QSignalSpy active(&countdown, &CaptureCountdown::activeChanged);
    countdown.setCaptureAtSec(clock.serverSec() + 30);
    QCOMPARE(active.count(), 1);
    QCOMPARE(clock.time.activeTickers(), 1);
    countdown.clear();
    QVERIFY(!countdown.active());
    QVERIFY(!countdown.due());
    QCOMPARE(countdown.secondsLeft(), 0);
    QCOMPARE(active.count(), 2);
    QCOMPARE(clock.time.activeTickers(), 0);
}

void CaptureCountdownTest::nextFlip_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("ms"); // -1: no flip
    QTest::newRow("10.4") << 10.4 << 401;
    QTest::newRow("exactly 10") << 10.0 << 1;
    QTest::newRow("100.5") << 100.5 << 501;
    QTest::newRow("1.0005") << 1.0005 << 1;
    QTest::newRow("0.9: stays 0") << 0.9 << -1;
    QTest::newRow("far off") << 2199023255552.0 << CaptureCountdown::maxDelayMs;
}

void CaptureCountdownTest::nextFlip()
{
    QFETCH(double, seconds);
    QFETCH(int, ms);
    const std::optional<int> next = CaptureCountdown::msUntilNextFlip(seconds);
    QCOMPARE(next.value_or(-1), ms);
}

void CaptureCountdownTest::secondsToCaptureReadsTheServerClock()
{
    Clock clock;
    SelfieJob job;
    job.captureAtSec = serverStartMs / 1000.0 + 12.5;
    QCOMPARE(secondsToCapture(clock.sync, job), 12.5);
    clock.time.advance(2000);
    QCOMPARE(secondsToCapture(clock.sync, job), 10.5);
    clock.time.advance(11000);
    QCOMPARE(secondsToCapture(clock.sync, job), -0.5);
}

void CaptureCountdownTest::countsOnlyOnceAttached()
{
    // A screen model makes its countdown before its page hands it the
    // context: a capture time set before then counts from the attach on.
    Clock clock;
    CaptureCountdown countdown;
    countdown.setCaptureAtSec(clock.serverSec() + 3.5);
    QCOMPARE(countdown.secondsLeft(), 0);
    QVERIFY(!countdown.due());
    QCOMPARE(clock.time.activeTickers(), 0);
    countdown.attach(clock.sync, clock.time);
    QCOMPARE(countdown.secondsLeft(), 3);
    clock.time.advance(1000);
    QCOMPARE(countdown.secondsLeft(), 2);
}

QTEST_GUILESS_MAIN(CaptureCountdownTest)
#include "CaptureCountdownTest.moc"
