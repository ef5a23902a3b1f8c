// The admin login against the scriptable server: which token a login answer
// gives, what is kept, and logging out.
#include "AdminView.h"
#include "TestContext.h"

#include "Endpoints.h"
#include "InstanceConfig.h"
#include "TokenStore.h"

#include <QJsonObject>
#include <QTest>

#include <QCoroTask>

using namespace glimmora;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::TestContext;

class AdminViewTest : public QObject {
    Q_OBJECT
private slots:
    void fourCharactersEnableTheLogin_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("3 digits") << QStringLiteral("123") << false;
        QTest::newRow("4 digits") << QStringLiteral("1234") << true;
        QTest::newRow("3 digits and a space") << QStringLiteral("123 ") << true;
    }
    void fourCharactersEnableTheLogin()
    {
        QFETCH(QString, pin);
        QFETCH(bool, enabled);
        TestContext t;
        auto admin = t.make<AdminView>();
        admin->setPin(pin);
        QCOMPARE(admin->canLogIn(), enabled);
    }

    void tokenOfTheAnswer_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("expected"); // "" for no login
        QTest::newRow("admin_token") << QJsonObject{{"admin_token", "A"}} << "A";
        QTest::newRow("token only") << QJsonObject{{"token", "T"}} << "T";
        QTest::newRow("both: admin_token wins") << QJsonObject{{"admin_token", "A"}, {"token", "T"}} << "A";
        QTest::newRow("neither") << QJsonObject{{"ok", true}} << "";
        QTest::newRow("empty admin_token, no token") << QJsonObject{{"admin_token", ""}} << "";
        QTest::newRow("empty admin_token, a token") << QJsonObject{{"admin_token", ""}, {"token", "T"}} << "T";
    }
    void tokenOfTheAnswer()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, expected);
        TestContext t;
        t.server().on(QString::fromLatin1(Endpoints::login), TestContext::answer(answer));
        auto admin = t.make<AdminView>();
        admin->setPin(QStringLiteral(" 0815 "));
        QCoro::waitFor(admin->logInTask());
        QCOMPARE(t.server().requestsFor(QStringLiteral("login")).size(), 1);
        // The PIN travels in the body, as typed; never in the URL, which
        // proxies write to their logs.
        const auto sent = t.server().requestsFor(QStringLiteral("login"))[0];
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.formValue(QStringLiteral("pin")), QStringLiteral(" 0815 "));
        QVERIFY(!sent.target.contains("pin"));
        if (expected.isEmpty()) {
            QVERIFY(!admin->loggedIn());
            QCOMPARE(admin->errorText(), QString::fromUtf8(AdminView::noTokenError));
            QCOMPARE(admin->pin(), QStringLiteral(" 0815 "));
            QCOMPARE(t.context().tokens().load(TokenKind::admin), std::nullopt);
        } else {
            QVERIFY(admin->loggedIn());
            QCOMPARE(admin->adminTokenText(), expected);
            QCOMPARE(admin->pin(), QString());
            QVERIFY(!admin->hasError());
            QCOMPARE(t.context().tokens().load(TokenKind::admin), std::optional<QString>(expected));
        }
    }

    void aFailedLoginKeepsThePinAndALaterOneClearsTheError()
    {
        TestContext t;
        t.server().once(QStringLiteral("login"), TestContext::answer({{"error", "PIN falsch."}}, 403));
        t.server().once(QStringLiteral("login"), TestContext::answer({{"admin_token", "A"}}));
        auto admin = t.make<AdminView>();
        admin->setPin(QStringLiteral("1111"));
        QCoro::waitFor(admin->logInTask());
        QCOMPARE(admin->errorText(), QStringLiteral("PIN falsch."));
        QCOMPARE(admin->pin(), QStringLiteral("1111"));
        QVERIFY(!admin->loggedIn());
        QCoro::waitFor(admin->logInTask());
        QVERIFY(admin->loggedIn());
        QVERIFY(!admin->hasError());
    }

    void reopeningShowsThePanelUntilLoggedOut()
    {
        TestContext t;
        t.server().on(QStringLiteral("login"), TestContext::answer({{"admin_token", "A"}}));
        {
            auto admin = t.make<AdminView>();
            QVERIFY(!admin->loggedIn());
            admin->setPin(QStringLiteral("1234"));
            QCoro::waitFor(admin->logInTask());
            QVERIFY(admin->loggedIn());
        }
        t.server().clear();
        auto again = t.make<AdminView>();
        QVERIFY(again->loggedIn());
        QCOMPARE(again->adminTokenText(), QStringLiteral("A"));
        t.settle();
        QCOMPARE(t.server().requests().size(), 1); // only the settling health check
        again->logOut();
        QVERIFY(!again->loggedIn());
        QCOMPARE(again->pin(), QString());
        QCOMPARE(t.context().tokens().load(TokenKind::admin), std::nullopt);
        auto third = t.make<AdminView>();
        QVERIFY(!third->loggedIn());
    }

    void theNewestDeviceCookieGoesBackToItsInstanceOnly()
    {
        TestContext t;
        const QString here = t.context().instance().baseUrl();
        AdminView::keepDeviceCookie(t.context().instance(), QStringLiteral("http://elsewhere.invalid/zelvo/"),
                                    QStringLiteral("other"));
        t.server().once(QStringLiteral("login"), TestContext::answer({{"error", "PIN falsch."}}, 403));
        t.server().once(QStringLiteral("login"), TestContext::answer({{"admin_token", "A"}, {"device_cookie", "c1"}}));
        t.server().once(QStringLiteral("login"), TestContext::answer({{"admin_token", "B"}, {"device_cookie", "c2"}}));
        t.server().once(QStringLiteral("login"), TestContext::answer({{"admin_token", "C"}}));
        auto admin = t.make<AdminView>();
        admin->setPin(QStringLiteral("1234"));
        for (int i = 0; i < 4; ++i) {
            QCoro::waitFor(admin->logInTask());
            if (admin->loggedIn())
                admin->logOut();
            admin->setPin(QStringLiteral("1234"));
        }
        const auto sent = t.server().requestsFor(QStringLiteral("login"));
        QCOMPARE(sent.size(), 4);
        QCOMPARE(sent[0].header("x-admin-device"), QByteArray()); // another instance's cookie stays home
        QCOMPARE(sent[1].header("x-admin-device"), QByteArray());
        QCOMPARE(sent[2].header("x-admin-device"), QByteArray("c1"));
        QCOMPARE(sent[3].header("x-admin-device"), QByteArray("c2"));
        // An answer without one keeps the last.
        QCOMPARE(AdminView::deviceCookie(t.context().instance(), here), std::optional<QString>(QStringLiteral("c2")));
    }

    void closedWhileTheLoginIsInFlight()
    {
        TestContext t;
        ScriptedResponse held = TestContext::answer({{"admin_token", "A"}});
        held.hold = true;
        t.server().on(QStringLiteral("login"), held);
        auto admin = t.make<AdminView>();
        admin->setPin(QStringLiteral("1234"));
        admin->logIn();
        QTRY_COMPARE(t.server().heldCount(), 1);
        admin.reset();
        t.server().releaseHeld();
        // A second login sent after the release is answered after it: once
        // it is through, the first answer has landed on the closed screen
        // (ASan catches a touch), and nothing was stored on its behalf.
        t.server().reset();
        t.server().on(QStringLiteral("login"), TestContext::answer({{"error", "PIN falsch."}}, 403));
        auto next = t.make<AdminView>();
        next->setPin(QStringLiteral("9999"));
        QCoro::waitFor(next->logInTask());
        QCOMPARE(next->errorText(), QStringLiteral("PIN falsch."));
        QCOMPARE(t.context().tokens().load(TokenKind::admin), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(AdminViewTest)
#include "AdminViewTest.moc"
