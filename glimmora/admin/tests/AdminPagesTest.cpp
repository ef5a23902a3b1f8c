// The admin pages offscreen: what the form and the panel show for the
// model's states, and that the buttons reach the server.
#include "ScreenHarness.h"
#include "TestContext.h"

#include "TokenStore.h"

#include <QColor>
#include <QJsonArray>
#include <QTest>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QUrl adminPage(QStringLiteral("qrc:/Glimmora/Admin/AdminPage.qml"));

QVariantMap withContext(TestContext& t) { return {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}; }

QJsonObject round(qint64 id, qint64 secondsLeft, bool deleted)
{
    return {{"id", id}, {"token", "tok"}, {"seconds_left", secondsLeft}, {"deleted", deleted}, {"count", 1}};
}

} // namespace

class AdminPagesTest : public QObject {
    Q_OBJECT
private slots:
    void theLoginButtonNeedsFourCharacters()
    {
        TestContext t;
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.isShown(QStringLiteral("loginForm")));
        QCOMPARE(screen.property(QStringLiteral("pinField"), "echoMode").toInt(), 2); // TextInput.Password
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("123")));
        QVERIFY(!screen.isEnabled(QStringLiteral("loginButton")));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("4")));
        QVERIFY(screen.isEnabled(QStringLiteral("loginButton")));
    }

    // The one rule for a PIN: 4 to 12 digits; letters never reach the field.
    void thePinFieldTakesDigitsOnly()
    {
        TestContext t;
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("12ab3 4")));
        QCOMPARE(screen.property(QStringLiteral("pinField"), "text").toString(), QStringLiteral("1234"));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("567890123")));
        QCOMPARE(screen.property(QStringLiteral("pinField"), "text").toString(), QStringLiteral("123456789012"));
    }

    void aLoginShowsThePanelAndLogoutTheFormAgain()
    {
        TestContext t;
        t.server().on(QStringLiteral("login"), TestContext::answer({{"admin_token", "A"}}));
        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer({{"groups", QJsonArray{round(5, 125, false), round(4, 50, true)}}}));
        t.server().on(QStringLiteral("admin_requests"),
                      TestContext::answer({{"requests",
                                            QJsonArray{QJsonObject{{"id", 1},
                                                                   {"round", 5},
                                                                   {"name", "Ada"},
                                                                   {"contact", "0171"},
                                                                   {"message", "Bitte"},
                                                                   {"created_at", 1.7e9}}}}}));
        t.server().on(QStringLiteral("admin_extend"), TestContext::answer({{"ok", true}, {"seconds_left", 1925}}));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("1234")));
        QVERIFY(screen.tap(QStringLiteral("loginButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("round_5")); }));
        QVERIFY(!screen.isShown(QStringLiteral("loginForm")));
        QCOMPARE(screen.text(QStringLiteral("roundTime_5")), QStringLiteral("Token noch 2:05 frei"));
        QCOMPARE(screen.text(QStringLiteral("roundCount_5")), QStringLiteral("1 Foto"));
        QVERIFY(screen.isShown(QStringLiteral("roundDeleted_4")));
        QVERIFY(!screen.isShown(QStringLiteral("roundTime_4")));
        QVERIFY(!screen.isShown(QStringLiteral("extend_4")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("request_1")); }));
        QVERIFY(!screen.isShown(QStringLiteral("noRounds")));

        QVERIFY(screen.tap(QStringLiteral("requestExtend_1")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("messageText")); }));
        QVERIFY(screen.waitUntil([&] {
            return screen.text(QStringLiteral("messageText")) ==
                QStringLiteral("Runde 5 freigeschaltet: Token noch 32:05 frei.");
        }));
        QCOMPARE(screen.property(QStringLiteral("messageText"), "color").value<QColor>(), QColor(0x30, 0xd1, 0x58));
        QCOMPARE(t.server().requestsFor(QStringLiteral("admin_extend"))[0].queryValue(QStringLiteral("id")),
                 QStringLiteral("5"));

        QVERIFY(screen.tap(QStringLiteral("logoutButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("loginForm")); }));
        QCOMPARE(t.context().tokens().load(TokenKind::admin), std::nullopt);
    }

    // While an action runs its buttons rest: a double tap on "Weiter"
    // closes one round, not the new empty one as well.
    void aRunningActionShowsProgressAndHoldsTheButtons()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer({{"groups", QJsonArray{round(3, 60, false)}}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", QJsonArray()}}));
        ScriptedResponse held = TestContext::answer({{"ok", true}});
        held.hold = true;
        t.server().on(QStringLiteral("admin_next"), held);
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("round_3")); }));
        QVERIFY(!screen.isShown(QStringLiteral("busyIndicator")));
        QVERIFY(screen.tap(QStringLiteral("nextButton")));
        QVERIFY(screen.waitUntil([&] { return t.server().heldCount() == 1; }));
        QVERIFY(screen.isShown(QStringLiteral("busyIndicator")));
        for (const char* button : {"nextButton", "deleteButton", "extend_3", "reloadButton"})
            QVERIFY2(!screen.property(QString::fromLatin1(button), "enabled").toBool(), button);
        QVERIFY(screen.isEnabled(QStringLiteral("logoutButton")));
        QTest::mouseClick(screen.window(), Qt::LeftButton, {},
                          screen.findItem(QStringLiteral("nextButton"))->mapToScene({20, 20}).toPoint());
        screen.settle();
        t.server().releaseHeld();
        QVERIFY(screen.waitUntil([&] { return !screen.isShown(QStringLiteral("busyIndicator")); }));
        QCOMPARE(screen.text(QStringLiteral("messageText")), QStringLiteral("Neue Runde gestartet, Fotos archiviert."));
        QCOMPARE(t.server().count(QStringLiteral("admin_next")), 1);
        QVERIFY(screen.isEnabled(QStringLiteral("nextButton")));
    }

    // A login the server no longer knows (12 h, or ended on the stand):
    // the form again, saying so in red, and the token forgotten.
    void anExpiredLoginReturnsToTheForm_data()
    {
        QTest::addColumn<QString>("refused");
        QTest::newRow("opening the panel") << "admin_archive";
        QTest::newRow("closing the round") << "admin_next";
    }
    void anExpiredLoginReturnsToTheForm()
    {
        QFETCH(QString, refused);
        TestContext t;
        t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer({{"groups", QJsonArray{round(3, 60, false)}}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", QJsonArray()}}));
        const ScriptedResponse no = TestContext::answer({{"error", "Admin-Anmeldung ungültig oder abgelaufen."}}, 403);
        t.server().on(refused, no);
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        if (refused == u"admin_next") {
            QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("round_3")); }));
            QVERIFY(screen.tap(QStringLiteral("nextButton")));
        }
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("loginForm")); }));
        QVERIFY(!screen.isShown(QStringLiteral("noRounds")));
        QCOMPARE(screen.text(QStringLiteral("loginError")),
                 QStringLiteral("Admin-Anmeldung ungültig oder abgelaufen."));
        QCOMPARE(screen.property(QStringLiteral("loginError"), "color").value<QColor>(), QColor(0xff, 0x45, 0x3a));
        QCOMPARE(t.context().tokens().load(TokenKind::admin), std::nullopt);
        screen.savePng(QStringLiteral("admin-login-expired.png"));
    }

    // Failing requests leave the archive in view; the failure in red.
    void theArchiveShowsWhenRequestsFail()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer({{"groups", QJsonArray{round(3, 60, false)}}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"error", "Serverfehler."}}, 500));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("messageText")); }));
        QVERIFY(screen.isShown(QStringLiteral("round_3")));
        QCOMPARE(screen.text(QStringLiteral("messageText")), QStringLiteral("Serverfehler."));
        QCOMPARE(screen.property(QStringLiteral("messageText"), "color").value<QColor>(), QColor(0xff, 0x45, 0x3a));
        screen.savePng(QStringLiteral("admin-requests-failed.png"));
    }

    void enterSubmitsThePin()
    {
        TestContext t;
        t.server().on(QStringLiteral("login"), TestContext::answer({{"admin_token", "A"}}));
        t.server().on(QStringLiteral("admin_archive"), TestContext::answer({{"groups", QJsonArray()}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", QJsonArray()}}));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("123")));
        QTest::keyClick(screen.window(), Qt::Key_Return);
        screen.settle();
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("4")));
        QTest::keyClick(screen.window(), Qt::Key_Return);
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("panelScroll")); }));
        QCOMPARE(t.server().count(QStringLiteral("login")), 1);
    }

    void deletionAsksOnceWithTheCountAndOffersTheRestore()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer(
                          {{"groups", QJsonArray()}, {"current", QJsonObject{{"id", 3}, {"count", 37}}}, {"held", 0}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", QJsonArray()}}));
        t.server().on(QStringLiteral("admin_delete_group"), TestContext::answer({{"held", 37}}));
        t.server().on(QStringLiteral("admin_restore"), TestContext::answer({{"restored", 37}}));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.waitUntil([&] { return t.server().count(QStringLiteral("admin_requests")) == 1; }));
        QVERIFY(!screen.isShown(QStringLiteral("restoreButton")));

        // One tap only asks.
        QVERIFY(screen.tap(QStringLiteral("deleteButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("deleteQuestion")); }));
        QCOMPARE(screen.text(QStringLiteral("deleteQuestion")),
                 QStringLiteral("Alle 37 Fotos der aktuellen Runde endgültig löschen?"));
        screen.savePng(QStringLiteral("admin-delete-confirm.png"));
        QVERIFY(screen.tap(QStringLiteral("cancelDeleteButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("deleteButton")); }));
        t.settle();
        QCOMPARE(t.server().count(QStringLiteral("admin_delete_group")), 0);

        QVERIFY(screen.tap(QStringLiteral("deleteButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("confirmDeleteButton")); }));
        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer(
                          {{"groups", QJsonArray()}, {"current", QJsonObject{{"id", 3}, {"count", 0}}}, {"held", 37}}));
        QVERIFY(screen.tap(QStringLiteral("confirmDeleteButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("restoreButton")); }));
        QCOMPARE(t.server().requestsFor(QStringLiteral("admin_delete_group")).first().queryValue(u"id"_qs), u"0"_qs);
        QCOMPARE(screen.text(QStringLiteral("heldText")),
                 QStringLiteral("37 gelöschte Fotos lassen sich noch wiederherstellen."));
        QCOMPARE(screen.text(QStringLiteral("restoreButton")), QStringLiteral("Gelöschte Fotos wiederherstellen"));
        screen.savePng(QStringLiteral("admin-restore.png"));

        t.server().on(QStringLiteral("admin_archive"),
                      TestContext::answer(
                          {{"groups", QJsonArray()}, {"current", QJsonObject{{"id", 3}, {"count", 37}}}, {"held", 0}}));
        QVERIFY(screen.tap(QStringLiteral("restoreButton")));
        QVERIFY(screen.waitUntil([&] { return !screen.isShown(QStringLiteral("restoreButton")); }));
        QCOMPARE(t.server().count(QStringLiteral("admin_restore")), 1);
        QCOMPARE(t.server().requestsFor(QStringLiteral("admin_restore")).first().header("x-admin-token"),
                 QByteArray("A"));
        QCOMPARE(screen.text(QStringLiteral("messageText")), QStringLiteral("37 Fotos wiederhergestellt."));
    }

    void anEmptyArchiveSaysSo()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
        t.server().on(QStringLiteral("admin_archive"), TestContext::answer({{"ok", true}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", QJsonArray()}}));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.waitUntil([&] { return t.server().count(QStringLiteral("admin_requests")) == 1; }));
        QVERIFY(screen.isShown(QStringLiteral("noRounds")));
        QVERIFY(screen.isShown(QStringLiteral("noRequests")));
        QVERIFY(!screen.isShown(QStringLiteral("messageSection")));
    }
};

QTEST_MAIN(AdminPagesTest)
#include "AdminPagesTest.moc"
