// The robot setup: the token check against the scriptable server.
#include "RobotSetupView.h"
#include "RobotTestHelpers.h"

#include "Endpoints.h"

#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

// Drives the robot setup screen through a real request to a scripted local server and checks three
// things after each try: what the screen shows, what went over the wire and what the token store
// holds. Each test builds its own TestContext, fills the store and scripts the answer before it
// makes the view, because the view reads the stored token while it is being made. A slot ending in
// _data supplies the rows for the test of the same name, which Qt Test then runs once per row.
// Input refused locally must leave the server's request list empty, while a token the server
// accepts is stored and opens the kiosk.
class RobotSetupViewTest : public QObject {
    Q_OBJECT
private slots:
    void formWithoutAStoredToken();
    void storedTokenSkipsTheForm();
    void tooShortSendsNothing_data();
    void tooShortSendsNothing();
    void sentAsTrimmed_data();
    void sentAsTrimmed();
    void controlCharacterIsRefused_data();
    void controlCharacterIsRefused();
    void storedTokenWithALineBreakShowsTheForm();
    void acceptedTokenIsStoredAndShowsTheKiosk();
    void rejectedTokenKeepsTheForm_data();
    void rejectedTokenKeepsTheForm();
    void closedWhileTheCheckIsInFlight();
};

void RobotSetupViewTest::formWithoutAStoredToken()
{
    TestContext t;
    auto setup = t.make<RobotSetupView>();
    QCOMPARE(setup->tokenInput(), QString());
    QVERIFY(!setup->active());
    QVERIFY(!setup->showsKiosk());
    QVERIFY(!setup->hasCheckError());
}

void RobotSetupViewTest::storedTokenSkipsTheForm()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, QStringLiteral("stored-robot-token"));
    auto setup = t.make<RobotSetupView>();
    QVERIFY(setup->active());
    QVERIFY(setup->showsKiosk());
    QCOMPARE(setup->kioskToken(), QStringLiteral("stored-robot-token"));
    QCOMPARE(setup->tokenInput(), QStringLiteral("stored-robot-token"));
    // Tokens cleared later (settings): this screen keeps going, a new one
    // shows the form.
    t.context().tokens().clearAll();
    auto next = t.make<RobotSetupView>();
    QVERIFY(!next->showsKiosk());
    t.settle();                                // a check either screen sent would be recorded by now
    QCOMPARE(t.server().requests().size(), 1); // the settling request alone
}

void RobotSetupViewTest::tooShortSendsNothing_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("empty") << QString();
    // Eleven characters as typed but seven once trimmed, so the row fails if the length is
    // measured before trimming.
    QTest::newRow("seven with spaces around") << QStringLiteral("  abc1234  ");
    QTest::newRow("seven with tabs around") << QStringLiteral("\tabc1234\t ");
    // Long enough as typed, yet nothing is left after trimming.
    QTest::newRow("only blanks") << QStringLiteral("          ");
}

void RobotSetupViewTest::tooShortSendsNothing()
{
    QFETCH(QString, input);
    TestContext t;
    auto setup = t.make<RobotSetupView>();
    setup->setTokenInput(input);
    QCoro::waitFor(setup->startRobotTask());
    QCOMPARE(setup->checkError(), QStringLiteral("Token zu kurz."));
    QVERIFY(!setup->active());
    QCOMPARE(setup->tokenInput(), input);
    QCOMPARE(t.server().requests().size(), 0);
}

void RobotSetupViewTest::sentAsTrimmed_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("sent");
    // What the server reads from the header line.
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("exactly eight") << QStringLiteral("abcd1234") << QStringLiteral("abcd1234")
                                   << QByteArray("abcd1234");
    QTest::newRow("spaces and tabs trimmed")
        << QStringLiteral(" \tabcd1234 \t") << QStringLiteral("abcd1234") << QByteArray("abcd1234");
    QTest::newRow("inner space kept") << QStringLiteral(" abcd 1234 ") << QStringLiteral("abcd 1234")
                                      << QByteArray("abcd 1234");
}

void RobotSetupViewTest::sentAsTrimmed()
{
    QFETCH(QString, input);
    QFETCH(QString, sent);
    QFETCH(QByteArray, wire);
    TestContext t;
    t.server().on(Endpoints::robotStatus, TestContext::answer({{"ok", true}}));
    auto setup = t.make<RobotSetupView>();
    setup->setTokenInput(input);
    QCoro::waitFor(setup->startRobotTask());
    // Checked before first() below, since a failed QCOMPARE leaves the function and so the list is
    // never read while empty.
    QCOMPARE(t.server().count(Endpoints::robotStatus), 1);
    const RecordedRequest check = t.server().requestsFor(Endpoints::robotStatus).first();
    QCOMPARE(check.header("x-device-token"), wire);
    // The token travels in the header alone; adding it to the query as well would make two items.
    QCOMPARE(check.query.queryItems().size(), 1);
    // The store receives the trimmed token, so the next start sends the same bytes as this check.
    QCOMPARE(t.context().tokens().load(TokenKind::robot), std::optional<QString>(sent));
}

void RobotSetupViewTest::controlCharacterIsRefused_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("error");
    const QString lineBreak = QStringLiteral("Token ungültig: Das Token enthält einen Zeilenumbruch.");
    // Line breaks are not trimmed: a pasted token keeps its line end.
    QTest::newRow("pasted line end") << QStringLiteral(" abcd1234\n") << lineBreak;
    // A CR LF pair gives the same single message as a lone line feed.
    QTest::newRow("CR LF inside") << QStringLiteral("abcd\r\n1234") << lineBreak;
    // A control character that is no line break gets the other message. The escape has to end the
    // literal, because \x would take further hex digits into the same character.
    QTest::newRow("escape") << QStringLiteral("abcd1234\x1b")
                            << QStringLiteral("Token ungültig: Das Token enthält ein Steuerzeichen.");
}

void RobotSetupViewTest::controlCharacterIsRefused()
{
    QFETCH(QString, input);
    QFETCH(QString, error);
    TestContext t;
    t.server().on(Endpoints::robotStatus, TestContext::answer({{"ok", true}}));
    auto setup = t.make<RobotSetupView>();
    setup->setTokenInput(input);
    // Awaited to its end: a check that went out would be recorded by now.
    QCoro::waitFor(setup->startRobotTask());
    QCOMPARE(setup->checkError(), error);
    QVERIFY(!setup->active());
    QCOMPARE(setup->tokenInput(), input);
    QCOMPARE(t.server().requests().size(), 0);
    QCOMPARE(t.context().tokens().load(TokenKind::robot), std::optional<QString>());
}

void RobotSetupViewTest::storedTokenWithALineBreakShowsTheForm()
{
    // Stored by an earlier version, which kept the line end.
    TestContext t;
    t.context().tokens().save(TokenKind::robot, QStringLiteral("abcd1234\n"));
    auto setup = t.make<RobotSetupView>();
    QVERIFY(!setup->showsKiosk());
    QCOMPARE(setup->checkError(), QStringLiteral("Token ungültig: Das Token enthält einen Zeilenumbruch."));
}

void RobotSetupViewTest::acceptedTokenIsStoredAndShowsTheKiosk()
{
    TestContext t;
    t.context().tokens().save(TokenKind::display, QStringLiteral("display-token"));
    // An answer without an "ok" field is accepted too.
    t.server().on(Endpoints::robotStatus, TestContext::answer({}));
    auto setup = t.make<RobotSetupView>();
    // A failed try first: the error goes with the success.
    setup->setTokenInput(QStringLiteral("short"));
    QCoro::waitFor(setup->startRobotTask());
    QVERIFY(setup->hasCheckError());

    // Created after the failed try, so the count of 1 below belongs to the successful run alone.
    QSignalSpy active(setup.get(), &RobotSetupView::activeChanged);
    setup->setTokenInput(QStringLiteral("robot-token-1"));
    QCoro::waitFor(setup->startRobotTask());
    QVERIFY(!setup->hasCheckError());
    QVERIFY(setup->active());
    QVERIFY(setup->showsKiosk());
    QCOMPARE(setup->kioskToken(), QStringLiteral("robot-token-1"));
    QCOMPARE(active.count(), 1);
    QCOMPARE(t.context().tokens().load(TokenKind::robot), std::optional<QString>("robot-token-1"));
    // Only the robot entry is touched.
    QCOMPARE(t.context().tokens().load(TokenKind::display), std::optional<QString>("display-token"));
}

void RobotSetupViewTest::rejectedTokenKeepsTheForm_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown robot") << 403 << QByteArray(R"({"error":"Unbekanntes Gerät"})")
                                   << QStringLiteral("Token ungültig: Unbekanntes Gerät");
    QTest::newRow("no text") << 401 << QByteArray("{}") << QStringLiteral("Token ungültig: Fehler 401");
    QTest::newRow("proxy page") << 502 << QByteArray("<html/>") << QStringLiteral("Token ungültig: Serverfehler 502");
}

void RobotSetupViewTest::rejectedTokenKeepsTheForm()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    TestContext t;
    t.context().tokens().save(TokenKind::robot, QStringLiteral("earlier-token"));
    t.server().on(Endpoints::robotStatus, ScriptedResponse{status, body});
    auto setup = t.make<RobotSetupView>();
    const QString typed = QStringLiteral("  wrong-token ");
    setup->setTokenInput(typed);
    QCoro::waitFor(setup->startRobotTask());
    QCOMPARE(setup->checkError(), error);
    QCOMPARE(setup->tokenInput(), typed);
    // The earlier token and state stay as they were.
    QVERIFY(setup->active());
    QCOMPARE(t.context().tokens().load(TokenKind::robot), std::optional<QString>("earlier-token"));
}

void RobotSetupViewTest::closedWhileTheCheckIsInFlight()
{
    TestContext t;
    auto held = TestContext::answer({});
    held.hold = true;
    t.server().on(Endpoints::robotStatus, held);
    auto setup = t.make<RobotSetupView>();
    setup->setTokenInput(QStringLiteral("robot-token-1"));
    // Started without waiting: the answer is held, so awaiting the task here would not return.
    setup->startRobot();
    // The request must have reached the server before the view goes, otherwise no check would be
    // in flight.
    QTRY_COMPARE(t.server().heldCount(), 1);
    // Watches the context's network manager, which outlives the view, and is set up before the
    // release so that the reply's end cannot be missed.
    QSignalSpy finished(&t.context().client().network(), &QNetworkAccessManager::finished);
    // Destroyed before the release, so the accepting answer arrives when its screen no longer
    // exists.
    setup.reset();
    t.server().releaseHeld();
    // The store is read only after the reply has finished; earlier, it would be empty in any case.
    QTRY_COMPARE(finished.count(), 1);
    // Nothing is stored by a screen that is gone.
    QVERIFY(!t.context().tokens().load(TokenKind::robot));
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(RobotSetupViewTest)
#include "RobotSetupViewTest.moc"
