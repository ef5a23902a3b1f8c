// The kiosk's staff PIN check against the scriptable server: the stand's
// answer decides, and an answer that comes after the kiosk page closed
// touches nothing.
#include "StaffPinCheck.h"
#include "TestContext.h"

#include <QSignalSpy>
#include <QTest>

using namespace glimmora;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::TestContext;

class StaffPinCheckTest : public QObject {
    Q_OBJECT
private slots:
    void theStandsAnswerDecides_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right PIN") << 200 << true;
        QTest::newRow("wrong PIN") << 403 << false;
        QTest::newRow("locked out") << 429 << false;
    }
    void theStandsAnswerDecides()
    {
        QFETCH(int, status);
        QFETCH(bool, accepted);
        TestContext t;
        t.server().on(QStringLiteral("login"),
                      status == 200 ? TestContext::answer({{"admin_token", "A"}})
                                    : TestContext::answer({{"error", "PIN falsch."}}, status));
        auto check = t.make<StaffPinCheck>();
        QSignalSpy yes(check.get(), &StaffPinCheck::accepted);
        check->check(QStringLiteral("1234"));
        QVERIFY(check->busy());
        QTRY_VERIFY(!check->busy());
        QCOMPARE(yes.count(), accepted ? 1 : 0);
        QCOMPARE(check->error().isEmpty(), accepted);
        const auto sent = t.server().requestsFor(QStringLiteral("login"));
        QCOMPARE(sent.size(), 1);
        // In the body, never in the address, which logs keep.
        QVERIFY(!sent[0].target.contains("1234"));
        QVERIFY(sent[0].body.contains("pin=1234"));
    }

    void closedWhileTheCheckIsInFlight()
    {
        TestContext t;
        ScriptedResponse held = TestContext::answer({{"admin_token", "A"}});
        held.hold = true;
        t.server().on(QStringLiteral("login"), held);
        auto check = t.make<StaffPinCheck>();
        check->check(QStringLiteral("1234"));
        QTRY_COMPARE(t.server().heldCount(), 1);
        check.reset();
        t.server().releaseHeld();
        // A second check sent after the release is answered after it: once
        // it is through, the first answer has landed on the closed page
        // (ASan catches a touch).
        t.server().reset();
        t.server().on(QStringLiteral("login"), TestContext::answer({{"error", "PIN falsch."}}, 403));
        auto next = t.make<StaffPinCheck>();
        next->check(QStringLiteral("9999"));
        QTRY_VERIFY(!next->busy());
        QVERIFY(!next->error().isEmpty());
    }
};

QTEST_GUILESS_MAIN(StaffPinCheckTest)
#include "tst_staffpincheck.moc"
