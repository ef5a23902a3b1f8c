// The robot setup: the token check against the scriptable server.
#include "RobotSetupView.h"
#include "RobotTestRig.h"

#include "Endpoints.h"

#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>
#include "AppContext.h"

namespace {
// The app's services for the running test.
glimmora::AppContext& appContext()
{
    return glimmora::testing::perTestContext().get();
}
} // namespace

using namespace glimmora;
using namespace glimmora::testing;

class RobotSetupViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prepareRobotTests(); }
    void init() { perTestContext().begin(); }
    void cleanup() { perTestContext().end(); }

    void formWithoutAStoredToken();
    void storedTokenSkipsTheForm();
    void tooShortSendsNothing_data();
    void tooShortSendsNothing();
    void sentAsTrimmed_data();
    void sentAsTrimmed();
    void acceptedTokenIsStoredAndShowsTheKiosk();
    void rejectedTokenKeepsTheForm_data();
    void rejectedTokenKeepsTheForm();
    void closedWhileTheCheckIsInFlight();
};

void RobotSetupViewTest::formWithoutAStoredToken()
{
    RobotRig rig;
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    QCOMPARE(setup.tokenInput(), QString());
    QVERIFY(!setup.active());
    QVERIFY(!setup.showsKiosk());
    QVERIFY(!setup.hasCheckError());
}

void RobotSetupViewTest::storedTokenSkipsTheForm()
{
    RobotRig rig;
    TokenStore::shared().save(TokenKind::robot, QStringLiteral("stored-robot-token"));
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    QVERIFY(setup.active());
    QVERIFY(setup.showsKiosk());
    QCOMPARE(setup.kioskToken(), QStringLiteral("stored-robot-token"));
    QCOMPARE(setup.tokenInput(), QStringLiteral("stored-robot-token"));
    // Tokens cleared later (settings): this screen keeps going, a new one
    // shows the form.
    TokenStore::shared().clearAll();
    RobotSetupView next;
    next.setContext(&appContext());
    next.complete();
    QVERIFY(!next.showsKiosk());
    QCOMPARE(rig.server.requests().size(), 0);
}

void RobotSetupViewTest::tooShortSendsNothing_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("empty") << QString();
    QTest::newRow("seven with spaces around") << QStringLiteral("  abc1234  ");
    QTest::newRow("seven with tabs around") << QStringLiteral("\tabc1234\t ");
    QTest::newRow("only blanks") << QStringLiteral("          ");
}

void RobotSetupViewTest::tooShortSendsNothing()
{
    QFETCH(QString, input);
    RobotRig rig;
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    setup.setTokenInput(input);
    QCoro::waitFor(setup.startRobotTask());
    QCOMPARE(setup.checkErrorText(), QStringLiteral("Token zu kurz."));
    QVERIFY(!setup.active());
    QCOMPARE(setup.tokenInput(), input);
    QCOMPARE(rig.server.requests().size(), 0);
}

void RobotSetupViewTest::sentAsTrimmed_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("sent");
    // What the server reads from the header line.
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("exactly eight") << QStringLiteral("abcd1234") << QStringLiteral("abcd1234")
                                   << QByteArray("abcd1234");
    QTest::newRow("spaces and tabs trimmed") << QStringLiteral(" \tabcd1234 \t")
                                             << QStringLiteral("abcd1234") << QByteArray("abcd1234");
    QTest::newRow("inner space kept") << QStringLiteral(" abcd 1234 ") << QStringLiteral("abcd 1234")
                                      << QByteArray("abcd 1234");
    // Kept and stored; an HTTP header line cannot carry it, so the server
    // reads the token without it.
    QTest::newRow("trailing line break kept") << QStringLiteral(" abcd1234\n")
                                              << QStringLiteral("abcd1234\n") << QByteArray("abcd1234");
}

void RobotSetupViewTest::sentAsTrimmed()
{
    QFETCH(QString, input);
    QFETCH(QString, sent);
    QFETCH(QByteArray, wire);
    RobotRig rig;
    rig.server.on(Endpoints::robotStatus, RobotRig::answer({{"ok", true}}));
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    setup.setTokenInput(input);
    QCoro::waitFor(setup.startRobotTask());
    QCOMPARE(rig.server.count(Endpoints::robotStatus), 1);
    const RecordedRequest check = rig.server.requestsFor(Endpoints::robotStatus).first();
    QCOMPARE(check.header("x-device-token"), wire);
    QCOMPARE(check.query.queryItems().size(), 1);
    QCOMPARE(TokenStore::shared().load(TokenKind::robot), std::optional<QString>(sent));
}

void RobotSetupViewTest::acceptedTokenIsStoredAndShowsTheKiosk()
{
    RobotRig rig;
    TokenStore::shared().save(TokenKind::display, QStringLiteral("display-token"));
    rig.server.on(Endpoints::robotStatus, RobotRig::answer({}));
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    // A failed try first: the error goes with the success.
    setup.setTokenInput(QStringLiteral("short"));
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY(setup.hasCheckError());

    QSignalSpy active(&setup, &RobotSetupView::activeChanged);
    setup.setTokenInput(QStringLiteral("robot-token-1"));
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY(!setup.hasCheckError());
    QVERIFY(setup.active());
    QVERIFY(setup.showsKiosk());
    QCOMPARE(setup.kioskToken(), QStringLiteral("robot-token-1"));
    QCOMPARE(active.count(), 1);
    QCOMPARE(TokenStore::shared().load(TokenKind::robot), std::optional<QString>("robot-token-1"));
    // Only the robot entry is touched.
    QCOMPARE(TokenStore::shared().load(TokenKind::display), std::optional<QString>("display-token"));
}

void RobotSetupViewTest::rejectedTokenKeepsTheForm_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown robot") << 403 << QByteArray(R"({"error":"Unbekanntes Gerät"})")
                                   << QStringLiteral("Token ungültig: Unbekanntes Gerät");
    QTest::newRow("no text") << 401 << QByteArray("{}") << QStringLiteral("Token ungültig: Fehler 401");
    QTest::newRow("proxy page") << 502 << QByteArray("<html/>")
                                << QStringLiteral("Token ungültig: Serverfehler 502");
}

void RobotSetupViewTest::rejectedTokenKeepsTheForm()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    RobotRig rig;
    TokenStore::shared().save(TokenKind::robot, QStringLiteral("earlier-token"));
    rig.server.on(Endpoints::robotStatus, ScriptedResponse{status, body});
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    const QString typed = QStringLiteral("  wrong-token ");
    setup.setTokenInput(typed);
    QCoro::waitFor(setup.startRobotTask());
    QCOMPARE(setup.checkErrorText(), error);
    QCOMPARE(setup.tokenInput(), typed);
    // The earlier token and state stay as they were.
    QVERIFY(setup.active());
    QCOMPARE(TokenStore::shared().load(TokenKind::robot), std::optional<QString>("earlier-token"));
}

void RobotSetupViewTest::closedWhileTheCheckIsInFlight()
{
    RobotRig rig;
    auto held = RobotRig::answer({});
    held.hold = true;
    rig.server.on(Endpoints::robotStatus, held);
    auto setup = std::make_unique<RobotSetupView>();
    setup->setContext(&appContext());
    setup->complete();
    setup->setTokenInput(QStringLiteral("robot-token-1"));
    setup->startRobot();
    QTRY_COMPARE(rig.server.heldCount(), 1);
    QSignalSpy finished(&ZelvoClient::shared().network(), &QNetworkAccessManager::finished);
    setup.reset();
    rig.server.releaseHeld();
    QTRY_COMPARE(finished.count(), 1);
    // Nothing is stored by a screen that is gone.
    QVERIFY(!TokenStore::shared().load(TokenKind::robot));
}

QTEST_GUILESS_MAIN(RobotSetupViewTest)
#include "RobotSetupViewTest.moc"
