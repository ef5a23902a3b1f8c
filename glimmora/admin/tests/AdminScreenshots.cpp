// Renders the admin screens as PNGs (ctest -L screenshots).
#include "ScreenHarness.h"
#include "TestContext.h"

#include "TokenStore.h"

#include <QJsonArray>
#include <QTest>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QUrl adminPage(QStringLiteral("qrc:/Glimmora/Admin/AdminPage.qml"));

QJsonObject round(qint64 id, qint64 secondsLeft, bool deleted)
{
    return {{"id", id}, {"token", "tok"}, {"seconds_left", secondsLeft}, {"deleted", deleted}, {"count", 1}};
}

bool showPanel(ScreenHarness& screen, TestContext& t, QJsonArray groups, QJsonArray requests)
{
    t.context().tokens().save(TokenKind::admin, QStringLiteral("A"));
    t.server().on(QStringLiteral("admin_archive"), TestContext::answer({{"groups", groups}}));
    t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", requests}}));
    if (!screen.load(adminPage, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}))
        return false;
    return screen.waitUntil([&] { return t.server().count(QStringLiteral("admin_requests")) == 1; });
}

} // namespace

class AdminScreenshots : public QObject {
    Q_OBJECT
private slots:
    void loginEmpty()
    {
        TestContext t;
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
        screen.savePng(QStringLiteral("admin-login-empty.png"));
    }

    void loginError()
    {
        TestContext t;
        t.server().on(QStringLiteral("login"), TestContext::answer({{"error", "PIN falsch."}}, 403));
        ScreenHarness screen;
        QVERIFY(screen.load(adminPage, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
        QVERIFY(screen.type(QStringLiteral("pinField"), QStringLiteral("0000")));
        QVERIFY(screen.tap(QStringLiteral("loginButton")));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("loginError")); }));
        screen.savePng(QStringLiteral("admin-login-error.png"));
    }

    void panelEmpty()
    {
        TestContext t;
        ScreenHarness screen;
        QVERIFY(showPanel(screen, t, {}, {}));
        // The answers are applied after the request is seen: wait for what they show.
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("noRounds")); }));
        screen.savePng(QStringLiteral("admin-panel-empty.png"));
    }

    void panelWithRoundsRequestAndMessage()
    {
        TestContext t;
        ScreenHarness screen;
        const QJsonArray requests{QJsonObject{{"id", 1},
                                              {"round", 6},
                                              {"name", "Ada Muster"},
                                              {"contact", "ada@example.org"},
                                              {"message", "Wir waren um drei am Stand, bitte noch einmal öffnen."},
                                              {"created_at", TestContext::serverNowMs / 1000.0}}};
        QVERIFY(showPanel(screen, t, {round(7, 125, false), round(6, 0, false), round(5, 300, true)}, requests));
        // The answers are applied after the request is seen: wait for what they show.
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("round_7")); }));
        t.server().on(QStringLiteral("admin_next"), TestContext::answer({{"ok", true}}));
        QVERIFY(screen.tap(QStringLiteral("nextButton")));
        QVERIFY(screen.waitUntil([&] {
            return screen.isShown(QStringLiteral("messageText")) && !screen.isShown(QStringLiteral("busyIndicator"));
        }));
        screen.savePng(QStringLiteral("admin-panel-rounds.png"));
    }
};

QTEST_MAIN(AdminScreenshots)
#include "AdminScreenshots.moc"
