// The scanner's decision rule: which recognitions become reports, over a
// fake wall clock. Each row is a timeline of frames and the reports it must
// give, with their times.
#include "FakeTimeSource.h"
#include "TestContext.h"
#include "ScannerController.h"

#include <QSignalSpy>
#include <QTest>

using namespace glimmora;

namespace {

// One frame's objects, written compactly: "Q:text" a QR code, "O:text" a
// code of another kind, "Q" a QR code without text. An empty list is a
// frame in which nothing was recognised.
struct Frame {
    qint64 atMs;
    QStringList objects;
};
using Timeline = QList<Frame>;

struct Report {
    qint64 atMs;
    QString text;
    bool operator==(const Report&) const = default;
    friend char* toString(const Report& r) { return qstrdup(QByteArray::number(r.atMs) + " ms: " + r.text.toUtf8()); }
};
using Reports = QList<Report>;

CodeDetection parse(const QString& object)
{
    const QString text = object.mid(2);
    if (object == u"Q")
        return {CodeDetection::Symbology::QrCode, std::nullopt};
    if (object.startsWith(u"Q:"))
        return CodeDetection::qr(text);
    if (object.startsWith(u"O:"))
        return CodeDetection::other(text);
    qFatal("bad object in table: %s", qPrintable(object));
}

// The same objects in every frame from fromMs to toMs inclusive, at 10
// frames a second (the rule sees far fewer frames than the camera gives,
// as decodes are dropped while one runs).
Timeline steady(qint64 fromMs, qint64 toMs, const QStringList& objects, qint64 stepMs = 100)
{
    Timeline frames;
    for (qint64 t = fromMs; t <= toMs; t += stepMs)
        frames.append({t, objects});
    return frames;
}

} // namespace

Q_DECLARE_METATYPE(Timeline)
Q_DECLARE_METATYPE(Reports)

class TstScannerController : public QObject {
    Q_OBJECT

private slots:
    void decidesWhichRecognitionsCount_data()
    {
        QTest::addColumn<Timeline>("timeline");
        QTest::addColumn<Reports>("expected");

        const QString a = QStringLiteral("https://host/zelvo/#/g/AAAA");
        const QString b = QStringLiteral("https://host/zelvo/#/g/BBBB");
        const QString c = QStringLiteral("https://host/zelvo/#/g/CCCC");
        const QStringList qa{"Q:" + a}, qb{"Q:" + b}, qc{"Q:" + c};

        QTest::newRow("same code in view for a minute") << steady(0, 60'000, qa) << Reports{{0, a}};
        QTest::newRow("B 1 s after A, still in view: reported 1.5 s after A")
            << steady(0, 900, qa) + steady(1000, 5000, qb) << Reports{{0, a}, {1600, b}};
        QTest::newRow("B 1 s after A, gone before 1.5 s: never reported")
            << steady(0, 900, qa) + steady(1000, 1400, qb) << Reports{{0, a}};
        QTest::newRow("A, B, A, each more than 1.5 s apart")
            << Timeline{{0, qa}, {2000, qb}, {4000, qa}} << Reports{{0, a}, {2000, b}, {4000, a}};
        QTest::newRow("exactly 1.5 s after the last report is too early")
            << Timeline{{0, qa}, {1500, qb}} << Reports{{0, a}};
        QTest::newRow("1.501 s after the last report is late enough")
            << Timeline{{0, qa}, {1500, qb}, {1501, qb}} << Reports{{0, a}, {1501, b}};
        QTest::newRow("A again after the quiet period, nothing in between")
            << Timeline{{0, qa}, {5000, qa}, {60'000, qa}} << Reports{{0, a}};
        QTest::newRow("an ignored code does not restart the quiet period")
            << Timeline{{0, qa}, {1000, qb}, {1600, qc}} << Reports{{0, a}, {1600, c}};
        QTest::newRow("another kind of code in view for a minute")
            << steady(0, 60'000, {"O:4006381333931"}) << Reports{};
        QTest::newRow("another kind of code first, a QR code behind it")
            << Timeline{{0, {"O:4006381333931", "Q:" + a}}, {100, qa}} << Reports{{100, a}};
        QTest::newRow("only the first of two QR codes counts")
            << Timeline{{0, {"Q:" + a, "Q:" + b}}, {2000, {"Q:" + a, "Q:" + b}}, {4000, {"Q:" + b, "Q:" + a}}}
            << Reports{{0, a}, {4000, b}};
        QTest::newRow("frames without objects change nothing")
            << Timeline{{0, {}}, {100, qa}, {2000, {}}, {2100, qa}} << Reports{{100, a}};
        QTest::newRow("a QR code without text is ignored") << Timeline{{0, {"Q"}}, {100, qa}} << Reports{{100, a}};
    }

    void decidesWhichRecognitionsCount()
    {
        QFETCH(Timeline, timeline);
        QFETCH(Reports, expected);

        const qint64 startMs = 1'700'000'000'000;
        testing::TestContext t(testing::TestContext::timeAt(1'000'000.0, startMs));
        testing::FakeTimeSource& time = t.time();

        ScannerController controller;
        controller.setContext(&t.context());
        Reports reports;
        connect(&controller, &ScannerController::code, this, [&](const QString& text) {
            reports.append({time.wallClockMs() - startMs, text});
        });

        for (const Frame& frame : timeline) {
            const qint64 due = startMs + frame.atMs;
            QVERIFY2(due >= time.wallClockMs(), "timeline must run forward");
            time.advance(double(due - time.wallClockMs()));
            CodeDetections objects;
            for (const QString& object : frame.objects)
                objects.append(parse(object));
            controller.handleDetections(objects);
        }
        QCOMPARE(reports, expected);
        if (!expected.isEmpty()) {
            QCOMPARE(controller.lastCode(), std::optional<QString>(expected.constLast().text));
            QCOMPARE(controller.lastAtMs(), std::optional<qint64>(startMs + expected.constLast().atMs));
        } else {
            QVERIFY(!controller.lastCode());
            QVERIFY(!controller.lastAtMs());
        }
    }

    // A new scanner knows nothing of an earlier one's reports.
    void aNewScannerReportsTheSameCodeAgain()
    {
        testing::TestContext t;
        const CodeDetections frame{CodeDetection::qr(QStringLiteral("A"))};

        ScannerController first;
        first.setContext(&t.context());
        QSignalSpy firstReports(&first, &ScannerController::code);
        first.handleDetections(frame);
        QCOMPARE(firstReports.size(), 1);

        ScannerController second;
        second.setContext(&t.context());
        QSignalSpy secondReports(&second, &ScannerController::code);
        second.handleDetections(frame);
        QCOMPARE(secondReports.size(), 1);
        QCOMPARE(secondReports.at(0).at(0).toString(), QStringLiteral("A"));
    }

    // Before the first report the last one lies in the distant past, even
    // for a wall clock close to its epoch.
    void firstReportComesAtOnceEvenNearTheEpoch()
    {
        testing::TestContext t(testing::TestContext::timeAt(0.0, 1000));
        ScannerController controller;
        controller.setContext(&t.context());
        QSignalSpy reports(&controller, &ScannerController::code);
        controller.handleDetections({CodeDetection::qr(QStringLiteral("A"))});
        QCOMPARE(reports.size(), 1);
    }

    // A scanner the page gave no context has no clock to keep the quiet
    // period by: it reports nothing rather than guess.
    void withoutAContextNothingIsReported()
    {
        ScannerController controller;
        QSignalSpy reports(&controller, &ScannerController::code);
        controller.handleDetections({CodeDetection::qr(QStringLiteral("A"))});
        QCOMPARE(reports.size(), 0);
        testing::TestContext t;
        controller.setContext(&t.context());
        controller.handleDetections({CodeDetection::qr(QStringLiteral("A"))});
        QCOMPARE(reports.size(), 1);
    }

    // Without startCamera() the controller opens no camera.
    void opensNoCameraUntilStarted()
    {
        ScannerController controller;
        QVERIFY(!controller.session());
    }
};

QTEST_GUILESS_MAIN(TstScannerController)
#include "tst_scannercontroller.moc"
