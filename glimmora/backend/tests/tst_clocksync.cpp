#include "ClockSync.h"
#include "FakeTimeSource.h"

#include <QtTest>

#include <cmath>

using namespace glimmora;
using glimmora::testing::FakeTimeSource;

namespace {

// One exchange: sent at local sentMs, answered with server time serverMs,
// parsed at local sentMs + rttMs.
struct Sample {
    double sentMs;
    double rttMs;
    double serverMs;
};

} // namespace

Q_DECLARE_METATYPE(QList<Sample>)

class ClockSyncTest : public QObject {
    Q_OBJECT

private slots:
    void workedExample()
    {
        FakeTimeSource time(10000.0);
        ClockSync clock(time);
        const double sent = time.uptimeMs();
        time.jump(200);
        clock.ingest(1700000000500.0, sent);
        const ClockMath math = clock.math();
        QCOMPARE(math.offsetMs, 1699999990400.0);
        QCOMPARE(math.bestRttMs, 200.0);
        QCOMPARE(math.windowStartLocalMs, 10200.0);
        time.jump(800);
        QCOMPARE(clock.serverNowMs(), 1700000001400.0);
    }

    void beforeAnySampleIsTheBareUptime()
    {
        FakeTimeSource time(123456.75);
        ClockSync clock(time);
        QCOMPARE(clock.serverNowMs(), 123456.75);
        time.jump(1000);
        QCOMPARE(clock.serverNowMs(), 124456.75);
        const ClockMath fresh;
        QCOMPARE(fresh.offsetMs, 0.0);
        QVERIFY(std::isinf(fresh.bestRttMs) && fresh.bestRttMs > 0);
        QVERIFY(std::isinf(fresh.windowStartLocalMs) && fresh.windowStartLocalMs < 0);
    }

    void windows_data()
    {
        QTest::addColumn<QList<Sample>>("samples");
        QTest::addColumn<double>("offsetMs");
        QTest::addColumn<double>("bestRttMs");
        QTest::addColumn<double>("windowStartMs");

        // The first sample alone: midpoint 10 100, server 1 000 000.
        const Sample first{10000, 200, 1000000};
        QTest::newRow("second 1 s later with a longer round trip keeps the first")
            << QList<Sample>{first, {11000, 300, 2000000}} << 1000000.0 - 10100.0 << 200.0 << 10200.0;
        QTest::newRow("second 1 s later with a shorter round trip wins")
            << QList<Sample>{first, {11000, 100, 2000000}} << 2000000.0 - 11050.0 << 100.0 << 10200.0;
        QTest::newRow("equal round trip inside the window changes nothing")
            << QList<Sample>{first, {11000, 200, 2000000}} << 1000000.0 - 10100.0 << 200.0 << 10200.0;
        // Parsed at 40 200, exactly 30 000 after the window began at 10 200.
        QTest::newRow("30 s after the window began a longer round trip starts a new one")
            << QList<Sample>{first, {39700, 500, 3000000}} << 3000000.0 - 39950.0 << 500.0 << 40200.0;
        QTest::newRow("just inside the window a longer round trip is rejected")
            << QList<Sample>{first, {39699, 500, 3000000}} << 1000000.0 - 10100.0 << 200.0 << 10200.0;
        QTest::newRow("the new window compares against its own first sample")
            << QList<Sample>{first, {39700, 500, 3000000}, {41000, 400, 4000000}} << 4000000.0 - 41200.0 << 400.0
            << 40200.0;
        QTest::newRow("a zero round trip is accepted and then unbeatable")
            << QList<Sample>{{10000, 0, 1000000}, {10500, 0, 2000000}} << 1000000.0 - 10000.0 << 0.0 << 10000.0;
    }

    void windows()
    {
        QFETCH(QList<Sample>, samples);
        QFETCH(double, offsetMs);
        QFETCH(double, bestRttMs);
        QFETCH(double, windowStartMs);

        // Through the clock, with the uptime read at ingest time...
        FakeTimeSource time(samples.first().sentMs);
        ClockSync clock(time);
        for (const Sample& s : samples) {
            time.jump(s.sentMs - time.uptimeMs());
            const double sent = time.uptimeMs();
            time.jump(s.rttMs);
            clock.ingest(s.serverMs, sent);
        }
        const ClockMath viaShared = clock.math();
        QCOMPARE(viaShared.offsetMs, offsetMs);
        QCOMPARE(viaShared.bestRttMs, bestRttMs);
        QCOMPARE(viaShared.windowStartLocalMs, windowStartMs);

        // ...and as plain arithmetic.
        ClockMath math;
        for (const Sample& s : samples)
            math.ingest(s.serverMs, s.sentMs, s.sentMs + s.rttMs);
        QCOMPARE(math.offsetMs, offsetMs);
        QCOMPARE(math.bestRttMs, bestRttMs);
    }

    void readsFromOtherThreads()
    {
        // ingest comes from the network side, serverNowMs from the screens;
        // both go through the one lock, so every reading is a whole sample.
        FakeTimeSource time(50000.0);
        ClockSync clock(time);
        std::atomic<bool> torn{false};
        QThread* writer = QThread::create([&] {
            for (int i = 0; i < 20000; ++i) {
                // Each sample wins (shorter round trip than the last), and
                // its offset equals 1e9 + i.
                const double rtt = 40000.0 - i;
                clock.ingest(1e9 + i + (50000.0 - rtt / 2.0), 50000.0 - rtt);
            }
        });
        writer->start();
        while (!writer->isFinished()) {
            const ClockMath m = clock.math();
            if (!std::isinf(m.bestRttMs) && m.offsetMs != 1e9 + (40000.0 - m.bestRttMs))
                torn = true;
        }
        writer->wait();
        delete writer;
        QVERIFY(!torn);
        QCOMPARE(clock.math().offsetMs, 1e9 + 19999);
    }
};

QTEST_GUILESS_MAIN(ClockSyncTest)
#include "tst_clocksync.moc"
