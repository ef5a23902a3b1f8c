// The admin pages offscreen: what the form and the panel show for the
// model's states, and that the buttons reach the server.
#include "ScreenHarness.h"
#include "TestContext.h"

#include "TokenStore.h"

#include <QJsonArray>
#include <QTest>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QUrl adminPage(QStringLiteral("qrc:/Glimmora/Admin/AdminPage.qml"));

QVariantMap withContext(TestContext& t)
{
    return {{QStringLiteral("context"), QVariant::fromValue(&t.context())}};
}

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
                      TestContext::answer({{"requests", QJsonArray{QJsonObject{{"id", 1}, {"round", 5},
                                                                               {"name", "Ada"}, {"contact", "0171"},
                                                                               {"message", "Bitte"},
                                                                               {"created_at", 1.7e9}}}}}));
        t.server().on(QStringLiteral("admin_extend"), TestContext::answer({{"ok", true}}));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("1234")));
        QVERIFY(screen.tap(QStringLiteral("loginButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("round_5")); }));
        QVERIFY(!screen.isShown(QStringLiteral("loginForm")));
        QCOMPARE(screen.text(QStringLiteral("roundTime_5")), QStringLiteral("Token noch 2:05 frei"));
        QVERIFY(screen.isShown(QStringLiteral("roundDeleted_4")));
        QVERIFY(!screen.isShown(QStringLiteral("roundTime_4")));
        QVERIFY(!screen.isShown(QStringLiteral("extend_4")));
        QVERIFY(screen.isShown(QStringLiteral("request_1")));
        QVERIFY(!screen.isShown(QStringLiteral("noRounds")));

        QVERIFY(screen.tap(QStringLiteral("requestExtend_1")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("messageText")); }));
        QVERIFY(screen.waitUntil(
            [&] { return screen.text(QStringLiteral("messageText")) == QStringLiteral("Runde 5 +30 Min freigeschaltet."); }));
        QCOMPARE(t.server().requestsFor(QStringLiteral("admin_extend"))[0].queryValue(QStringLiteral("id")),
                 QStringLiteral("5"));

        QVERIFY(screen.tap(QStringLiteral("logoutButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("loginForm")); }));
        QCOMPARE(t.context().tokens().load(TokenKind::admin), std::nullopt);
    }

    void aRunningActionShowsProgressAndKeepsTheButtons()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
        t.server().on(QStringLiteral("admin_archive"), TestContext::answer({{"groups", QJsonArray()}}));
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", QJsonArray()}}));
        ScriptedResponse held = TestContext::answer({{"ok", true}});
        held.hold = true;
        t.server().on(QStringLiteral("admin_delete_group"), held);
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, withContext(t)));
        QVERIFY(screen.waitUntil([&] { return t.server().count(QStringLiteral("admin_requests")) == 1; }));
        QVERIFY(!screen.isShown(QStringLiteral("busyIndicator")));
        QVERIFY(screen.tap(QStringLiteral("deleteButton")));
        QVERIFY(screen.waitUntil([&] { return t.server().heldCount() == 1; }));
        QVERIFY(screen.isShown(QStringLiteral("busyIndicator")));
        QVERIFY(screen.isEnabled(QStringLiteral("nextButton")));
        QVERIFY(screen.isEnabled(QStringLiteral("logoutButton")));
        t.server().releaseHeld();
        QVERIFY(screen.waitUntil([&] { return !screen.isShown(QStringLiteral("busyIndicator")); }));
        QCOMPARE(screen.text(QStringLiteral("messageText")), QStringLiteral("Fotos der aktuellen Runde gelöscht."));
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
