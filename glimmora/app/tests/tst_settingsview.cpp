// The settings screen's model against the scriptable HTTP server.
#include "InstanceConfig.h"
#include "SettingsView.h"
#include "TestContext.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>

#include <optional>

using namespace glimmora;
using glimmora::testing::FakeHttpServer;
using glimmora::testing::ScriptedResponse;
using namespace Qt::StringLiterals;

class SettingsViewTest : public QObject {
    Q_OBJECT

    // One context per test: its own server, an empty token store.
    std::optional<testing::TestContext> t;

    // Looks the context up anew on each call, because a test may replace it while it runs.
    AppContext& appContext() { return t->context(); }

private slots:
    void init() { t.emplace(); }
    void cleanup() { t.reset(); }

    void startsEmpty()
    {
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        // The test's server is an own instance: the field shows it, and the
        // line under the choice says which one is in use.
        QCOMPARE(view.customUrl(), t->server().baseUrl());
        QCOMPARE(view.currentInstanceText(), u"Aktuell: "_s + t->server().baseUrl());
        QCOMPARE(view.urlError(), QString());
        QCOMPARE(view.health(), QString());
        QCOMPARE(view.instance().baseUrl(), t->server().baseUrl());
        QCOMPARE(view.instanceObject(), &appContext().instance());
        QVERIFY(view.customUrlPlaceholder().startsWith(u"Eigene URL (z. B. http://"_s));
        QVERIFY(view.customUrlPlaceholder().endsWith(u"/)"_s));
    }

    void namesTheStoreThatHoldsTheTokens_data()
    {
        QTest::addColumn<bool>("file");
        QTest::addColumn<QString>("shown");
        QTest::newRow("file") << true << u"Zugangsdaten: Datei (nur dieser Benutzer)"_s;
        QTest::newRow("memory") << false << u"Zugangsdaten: nur bis zum Beenden"_s;
    }

    void namesTheStoreThatHoldsTheTokens()
    {
        QFETCH(bool, file);
        QFETCH(QString, shown);
        QTemporaryDir folder;
        // The context from init keeps its tokens in memory, which is what the other row expects.
        // For the file row it is replaced before the view is built, because the view takes its
        // context from whatever t holds at that moment.
        if (file) {
            AppContext::Parts parts;
            parts.credentials = makeFileBackend(folder.filePath(u"credentials"_s));
            t.reset();
            t.emplace(std::move(parts));
        }
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        QCOMPARE(view.credentialStore(), shown);
    }

    void healthCheck_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("health");
        QTest::newRow("version text") << 200 << QByteArray("{\"version\":\"2.3.1\"}") << u"OK – Version 2.3.1"_s;
        QTest::newRow("version number") << 200 << QByteArray("{\"version\":7}") << u"OK – Version 7"_s;
        QTest::newRow("version fraction") << 200 << QByteArray("{\"version\":1.5}") << u"OK – Version 1.5"_s;
        QTest::newRow("no version") << 200 << QByteArray("{\"ok\":true}") << u"OK – Version ?"_s;
        QTest::newRow("version null") << 200 << QByteArray("{\"version\":null}") << u"OK – Version ?"_s;
        QTest::newRow("empty body") << 200 << QByteArray() << u"OK – Version ?"_s;
        QTest::newRow("error with message")
            << 503 << QByteArray("{\"error\":\"Wartung läuft\"}") << u"Fehler: Wartung läuft"_s;
        QTest::newRow("error without message") << 404 << QByteArray("{\"x\":1}") << u"Fehler: Fehler 404"_s;
        QTest::newRow("html error page") << 502 << QByteArray("<html>Bad Gateway</html>")
                                         << u"Fehler: Serverfehler 502"_s;
    }

    void healthCheck()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, health);
        t->server().on(u"health"_s, ScriptedResponse::raw(status, body, "application/json"));
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        // The spy starts after complete, so the count of 1 below belongs to the check alone: the
        // line is written once, with the result, and not first with a progress text.
        QSignalSpy changed(&view, &SettingsView::healthChanged);
        // Runs the event loop until the task has finished, so the line can be compared directly
        // afterwards.
        QCoro::waitFor(view.runHealthCheckTask());
        QCOMPARE(view.health(), health);
        QCOMPARE(changed.count(), 1);
        // "health" with no fields and no token header.
        QCOMPARE(t->server().count(u"health"_s), 1);
        const auto request = t->server().requestsFor(u"health"_s).first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/zelvo/api.php?action=health"));
        QVERIFY(request.header("x-device-token").isEmpty());
        QVERIFY(request.header("x-admin-token").isEmpty());
    }

    void transportErrorShowsTheNetworkText()
    {
        // A port nobody listens on.
        QTcpServer closed;
        // Listening without a port number lets the system pick a free one. The number has to be
        // read before close, since a closed server reports port 0.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        appContext().instance().setBaseUrl(u"http://127.0.0.1:%1/zelvo/"_s.arg(port));
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        QCoro::waitFor(view.runHealthCheckTask());
        // The wording of a network error can differ between systems, so only the prefix is fixed.
        // "Fehler: " has 8 characters; a size above 8 means that some text follows it.
        QVERIFY2(view.health().startsWith(u"Fehler: "_s), qPrintable(view.health()));
        QVERIFY2(view.health().size() > 8, qPrintable(view.health()));
    }

    void checksTheInstanceChosenAtThatMoment()
    {
        FakeHttpServer other;
        QVERIFY(other.listen());
        other.on(u"health"_s, ScriptedResponse::json({{u"version"_s, u"other"_s}}));
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        view.setCustomUrl(other.origin() + u"zelvo"_s); // no final slash
        view.applyCustomUrl();
        QCoro::waitFor(view.runHealthCheckTask());
        QCOMPARE(view.health(), u"OK – Version other"_s);
        QCOMPARE(other.count(u"health"_s), 1);
        QCOMPARE(t->server().count(u"health"_s), 0);
    }

    void healthChecksOverlapAndEachWritesItsResult()
    {
        ScriptedResponse slow = ScriptedResponse::json({{u"version"_s, u"slow"_s}});
        slow.hold = true;
        // The once answer serves the first request and the standing answer those after it. So the
        // first check is held with "slow" and the second gets "fast" immediately.
        t->server().once(u"health"_s, slow);
        t->server().on(u"health"_s, ScriptedResponse::json({{u"version"_s, u"fast"_s}}));
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        view.runHealthCheck();
        // Wait until the first request has reached the server. If both were started together,
        // either of them could take the held answer and the order would be left to chance.
        QTRY_COMPARE(t->server().heldCount(), 1);
        view.runHealthCheck();
        QTRY_COMPARE(view.health(), u"OK – Version fast"_s);
        // The earlier check finishes last and its line stays.
        t->server().releaseHeld();
        QTRY_COMPARE(view.health(), u"OK – Version slow"_s);
    }

    void aRunningCheckDoesNotClearTheLine()
    {
        t->server().once(u"health"_s, ScriptedResponse::json({{u"version"_s, u"1"_s}}));
        // The reverse of the overlap test: the first check is answered at once and the standing
        // answer is the held one, so the second check hangs while the old line is inspected.
        ScriptedResponse held = ScriptedResponse::json({{u"version"_s, u"2"_s}});
        held.hold = true;
        t->server().on(u"health"_s, held);
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        QCoro::waitFor(view.runHealthCheckTask());
        QCOMPARE(view.health(), u"OK – Version 1"_s);
        view.runHealthCheck();
        QTRY_COMPARE(t->server().heldCount(), 1);
        // The request is on its way and the server is holding it, yet the line still shows the
        // result of the check before.
        QCOMPARE(view.health(), u"OK – Version 1"_s);
        t->server().releaseHeld();
        QTRY_COMPARE(view.health(), u"OK – Version 2"_s);
    }

    void aClosedScreenIgnoresItsLateAnswer()
    {
        ScriptedResponse held = ScriptedResponse::json({{u"version"_s, u"late"_s}});
        held.hold = true;
        t->server().on(u"health"_s, held);
        // Created on the heap so that the test can destroy it at a chosen moment, while its
        // request is still open.
        auto* view = new SettingsView;
        view->setContext(&appContext());
        view->complete();
        view->runHealthCheck();
        // Without this wait the view might be deleted before its request is out, and there would
        // be no late answer to test.
        QTRY_COMPARE(t->server().heldCount(), 1);
        delete view;
        t->server().releaseHeld();
        // The answer arrives for a screen that is gone; nothing may touch it.
        // A later check on a new screen completes after the late answer.
        QTRY_COMPARE(t->server().heldCount(), 0);
        // The standing answer is still the held one. Unless it is replaced, the next check would
        // be held as well and waitFor would not return.
        t->server().on(u"health"_s, ScriptedResponse::json({{u"version"_s, u"next"_s}}));
        SettingsView next;
        next.setContext(&appContext());
        next.complete();
        QCoro::waitFor(next.runHealthCheckTask());
        QCOMPARE(next.health(), u"OK – Version next"_s);
    }

    void instanceChoiceMarksOnlyExactMatches_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("choice");
        QTest::newRow("production") << InstanceConfig::productionBaseUrl() << u"production"_s;
        QTest::newRow("test") << InstanceConfig::testBaseUrl() << u"test"_s;
        // chopped(1) drops the last character. One character less, like the extra space in the
        // next row, is enough for no option to be marked: the comparison is exact and does not
        // normalise.
        QTest::newRow("production without final slash") << InstanceConfig::productionBaseUrl().chopped(1) << QString();
        QTest::newRow("production with a space") << InstanceConfig::productionBaseUrl() + u" "_s << QString();
        QTest::newRow("custom") << u"http://192.168.1.50/"_s << QString();
    }

    void instanceChoiceMarksOnlyExactMatches()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, choice);
        appContext().instance().setBaseUrl(baseUrl);
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        QCOMPARE(view.instanceChoice(), choice);
    }

    void choosingAnInstanceStoresIt()
    {
        {
            SettingsView view;
            view.setContext(&appContext());
            view.complete();
            QSignalSpy spy(&view, &SettingsView::baseUrlChanged);
            view.chooseInstance(u"test"_s);
            QCOMPARE(view.instanceChoice(), u"test"_s);
            QCOMPARE(appContext().instance().baseUrl(), InstanceConfig::testBaseUrl());
            QCOMPARE(spy.count(), 1);
        }
        // Closing and reopening the screen shows "Test" marked; so does a
        // new start of the app (a fresh configuration read from the store).
        SettingsView reopened;
        reopened.setContext(&appContext());
        reopened.complete();
        QCOMPARE(reopened.instanceChoice(), u"test"_s);
        QCOMPARE(reopened.customUrl(), QString());
        InstanceConfig restarted(appContext().instance().settingsFile());
        QCOMPARE(restarted.baseUrl(), InstanceConfig::testBaseUrl());

        reopened.chooseInstance(u"production"_s);
        QCOMPARE(reopened.instanceChoice(), u"production"_s);
        reopened.chooseInstance(u"staging"_s); // not an option: nothing happens
        QCOMPARE(appContext().instance().baseUrl(), InstanceConfig::productionBaseUrl());
    }

    void applyCustomUrl_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // "" = unchanged
        QTest::addColumn<QString>("error");
        const QString fine;
        const QString noScheme =
            u"Die Adresse muss mit http:// oder https:// beginnen (z. B. http://192.168.1.5/zelvo/)."_s;
        QTest::newRow("plain") << u"http://192.168.1.50/"_s << u"http://192.168.1.50/"_s << fine;
        QTest::newRow("https, any case") << u"HTTPS://stand.example/zelvo/"_s << u"HTTPS://stand.example/zelvo/"_s
                                         << fine;
        QTest::newRow("spaces and tabs trimmed")
            << u" \t http://10.0.0.2/zelvo \t "_s << u"http://10.0.0.2/zelvo"_s << fine;
        QTest::newRow("inner spaces kept") << u"http://h/a b/"_s << u"http://h/a b/"_s << fine;
        QTest::newRow("newline is not trimmed") << u"http://h/\n"_s << u"http://h/\n"_s << fine;
        // Taken as it stood, every request failed with "Serverfehler 500".
        QTest::newRow("without http://: said, not taken") << u"192.168.1.5:8080/zelvo/"_s << QString() << noScheme;
        QTest::newRow("not a URL") << u"kein url"_s << QString() << noScheme;
        QTest::newRow("another scheme") << u"ftp://h/zelvo/"_s << QString() << noScheme;
        QTest::newRow("no host")
            << u"http:///zelvo/"_s << QString()
            << u"Nach http:// oder https:// fehlt der Rechner (z. B. http://192.168.1.5/zelvo/)."_s;
        QTest::newRow("empty") << QString() << QString() << fine;
        QTest::newRow("blank") << u" \t  "_s << QString() << fine;
    }

    void applyCustomUrl()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QString, error);
        const QString before = appContext().instance().baseUrl();
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        QSignalSpy spy(&appContext().instance(), &InstanceConfig::baseUrlChanged);
        view.setCustomUrl(typed);
        view.applyCustomUrl();
        QCOMPARE(appContext().instance().baseUrl(), stored.isEmpty() ? before : stored);
        QCOMPARE(spy.count(), stored.isEmpty() ? 0 : 1);
        QCOMPARE(view.customUrl(), typed); // the field keeps its text
        QCOMPARE(view.instanceChoice(), QString());
        QCOMPARE(view.urlError(), error);
        QCOMPARE(view.health(), QString());
    }

    void clearAllTokensReplacesTheHealthLine()
    {
        t->server().on(u"health"_s, ScriptedResponse::json({{u"version"_s, u"9"_s}}));
        auto& store = appContext().tokens();
        // Each kind gets a value made from its own account name, so a kind that is left behind can
        // be named in the failure message.
        for (TokenKind kind : allTokenKinds)
            store.save(kind, TokenStore::accountName(kind) + u"-secret"_s);
        SettingsView view;
        view.setContext(&appContext());
        view.complete();
        QCoro::waitFor(view.runHealthCheckTask());
        QCOMPARE(view.health(), u"OK – Version 9"_s);

        // The notice and the empty store are checked right after the call, with no event loop in
        // between: clearing must take effect before it returns.
        view.clearAllTokens();
        QCOMPARE(view.health(), u"Tokens gelöscht."_s);
        for (TokenKind kind : allTokenKinds)
            QVERIFY2(!store.load(kind), qPrintable(TokenStore::accountName(kind)));

        // A later check replaces the notice again.
        QCoro::waitFor(view.runHealthCheckTask());
        // The same line is shared by checks and notices, and the latest writer wins.
        QCOMPARE(view.health(), u"OK – Version 9"_s);
        // On an empty store too, and twice in a row.
        view.clearAllTokens();
        view.clearAllTokens();
        QCOMPARE(view.health(), u"Tokens gelöscht."_s);
    }
};

// A core application is enough: the view is a plain model here, and the event loop serves the
// sockets and coroutines.
QTEST_GUILESS_MAIN(SettingsViewTest)
#include "tst_settingsview.moc"
