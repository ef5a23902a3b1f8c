// The admin panel against the scriptable server: the archive rows, the
// actions with their notices, and the order of notice, reload and busy.
#include "AdminPanelView.h"
#include "TestContext.h"

#include "Endpoints.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

using namespace glimmora;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::TestContext;

namespace {

QJsonObject round(qint64 id, qint64 secondsLeft, bool deleted)
{
    return {{"id", id}, {"token", "tok"}, {"seconds_left", secondsLeft}, {"deleted", deleted}, {"count", 3}};
}

void scriptArchive(TestContext& t, QJsonArray groups, QJsonArray requests = {})
{
    t.server().on(QStringLiteral("admin_archive"), TestContext::answer({{"groups", groups}}));
    t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"requests", requests}}));
}

std::unique_ptr<AdminPanelView> openPanel(TestContext& t)
{
    auto panel = std::make_unique<AdminPanelView>();
    panel->setAdminToken(QStringLiteral("admin-tok"));
    panel->setContext(&t.context());
    panel->complete();
    return panel;
}

} // namespace

class AdminPanelViewTest : public QObject {
    Q_OBJECT
private slots:
    void timeLine_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("line");
        QTest::newRow("125") << qint64(125) << QStringLiteral("Token noch 2:05 frei");
        QTest::newRow("59") << qint64(59) << QStringLiteral("Token noch 0:59 frei");
        QTest::newRow("3600") << qint64(3600) << QStringLiteral("Token noch 60:00 frei");
        QTest::newRow("1") << qint64(1) << QStringLiteral("Token noch 0:01 frei");
        QTest::newRow("0") << qint64(0) << QString();
        QTest::newRow("-5") << qint64(-5) << QString();
    }
    void timeLine()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, line);
        QCOMPARE(AdminPanelView::timeLine(seconds).value_or(QString()), line);
    }

    void openingLoadsTheArchiveWithTheToken()
    {
        TestContext t;
        scriptArchive(t, {round(3, 125, false), round(2, 999, true), QJsonValue(7), round(1, 0, false)},
                      {QJsonObject{{"id", 9},
                                   {"round", 2},
                                   {"name", "Ada"},
                                   {"contact", "ada@x"},
                                   {"message", "bitte"},
                                   {"created_at", 1700000000.0}}});
        auto panel = openPanel(t);
        QTRY_COMPARE(panel->rounds().size(), 3);
        QCOMPARE(t.server().requestsFor(QStringLiteral("admin_archive"))[0].header("x-admin-token"),
                 QByteArray("admin-tok"));
        QTRY_COMPARE(panel->requests().size(), 1);
        const QVariantList rows = panel->roundRows();
        QCOMPARE(rows[0].toMap()[QStringLiteral("title")].toString(), QStringLiteral("Runde 3"));
        QCOMPARE(rows[0].toMap()[QStringLiteral("timeLine")].toString(), QStringLiteral("Token noch 2:05 frei"));
        // Deleted: no time line, whatever secondsLeft holds.
        QCOMPARE(rows[1].toMap()[QStringLiteral("deleted")].toBool(), true);
        QCOMPARE(rows[1].toMap()[QStringLiteral("timeLine")].toString(), QString());
        QCOMPARE(rows[2].toMap()[QStringLiteral("deleted")].toBool(), false);
        QCOMPARE(panel->requests()[0].name, QStringLiteral("Ada"));
        QCOMPARE(panel->requests()[0].round, 2);
        QVERIFY(!panel->hasMessage());
    }

    void unusableGroupsGiveAnEmptyArchive_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("empty list") << QJsonObject{{"groups", QJsonArray()}};
        QTest::newRow("missing") << QJsonObject{{"ok", true}};
        QTest::newRow("not a list") << QJsonObject{{"groups", "x"}};
    }
    void unusableGroupsGiveAnEmptyArchive()
    {
        QFETCH(QJsonObject, answer);
        TestContext t;
        scriptArchive(t, {round(1, 10, false)});
        auto panel = openPanel(t);
        QTRY_COMPARE(panel->rounds().size(), 1);
        t.server().on(QStringLiteral("admin_archive"), TestContext::answer(answer));
        QCoro::waitFor(panel->loadArchive());
        QCOMPARE(panel->rounds().size(), 0);
        QVERIFY(!panel->hasMessage());
    }

    void actionsSendTheirFieldsAndShowTheirNotice_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("id"); // "" for none
        QTest::addColumn<QString>("notice");
        QTest::newRow("next") << "next"
                              << "admin_next"
                              << ""
                              << "Neue Runde gestartet, Fotos archiviert.";
        QTest::newRow("delete") << "delete"
                                << "admin_delete_group"
                                << "0"
                                << "Fotos der aktuellen Runde gelöscht.";
        QTest::newRow("extend 7") << "extend"
                                  << "admin_extend"
                                  << "7"
                                  << "Runde 7 freigeschaltet: Token noch 59:59 frei.";
    }
    void actionsSendTheirFieldsAndShowTheirNotice()
    {
        QFETCH(QString, which);
        QFETCH(QString, action);
        QFETCH(QString, id);
        QFETCH(QString, notice);
        TestContext t;
        scriptArchive(t, {round(7, 0, false)});
        t.server().on(action, TestContext::answer({{"ok", true}, {"seconds_left", 3599}}));
        auto panel = openPanel(t);
        QTRY_COMPARE(panel->rounds().size(), 1);
        t.server().clear();
        if (which == u"next")
            panel->closeRound();
        else if (which == u"delete")
            panel->deleteCurrentPhotos();
        else
            panel->extendRound(7);
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
        QTRY_VERIFY(!panel->busy());
        const auto sent = t.server().requestsFor(action);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].query.hasQueryItem(QStringLiteral("id")), !id.isEmpty());
        QCOMPARE(sent[0].queryValue(QStringLiteral("id")), id);
        QCOMPARE(sent[0].header("x-admin-token"), QByteArray("admin-tok"));
        QCOMPARE(panel->messageText(), notice);
        QVERIFY(!panel->messageIsError());
        QCOMPARE(t.server().requests().first().action(), action);
        QCOMPARE(t.server().count(QStringLiteral("admin_archive")), 1);
    }

    void noticeThenReloadThenNotBusy()
    {
        TestContext t;
        scriptArchive(t, {});
        auto panel = openPanel(t);
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
        t.server().clear();
        t.server().on(QStringLiteral("admin_next"), TestContext::answer({{"ok", true}}));
        ScriptedResponse held = TestContext::answer({{"groups", QJsonArray{round(4, 60, false)}}});
        held.hold = true;
        t.server().once(QStringLiteral("admin_archive"), held);
        panel->closeRound();
        QVERIFY(panel->busy());
        QTRY_COMPARE(t.server().heldCount(), 1);
        // The action is through, its reload still waits: the notice is up
        // and the panel is still busy.
        QCOMPARE(panel->messageText(), QStringLiteral("Neue Runde gestartet, Fotos archiviert."));
        QVERIFY(panel->busy());
        QCOMPARE(panel->rounds().size(), 0);
        t.server().releaseHeld();
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->rounds().size(), 1);
    }

    void aFailedReloadReplacesTheNotice()
    {
        TestContext t;
        scriptArchive(t, {round(2, 10, false)});
        auto panel = openPanel(t);
        QTRY_COMPARE(panel->rounds().size(), 1);
        t.server().on(QStringLiteral("admin_extend"), TestContext::answer({{"ok", true}}));
        t.server().on(QStringLiteral("admin_archive"), TestContext::answer({{"error", "Wartung."}}, 503));
        panel->extendRound(2);
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->messageText(), QStringLiteral("Wartung."));
        QVERIFY(panel->messageIsError());
        QCOMPARE(panel->rounds().size(), 1);
    }

    void aFailedActionDoesNotReload()
    {
        TestContext t;
        scriptArchive(t, {round(2, 10, false)});
        auto panel = openPanel(t);
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
        t.server().clear();
        t.server().on(QStringLiteral("admin_extend"),
                      TestContext::answer({{"error", "Die Fotos dieser Runde sind gelöscht."}}, 409));
        panel->extendRound(2);
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->messageText(), QStringLiteral("Die Fotos dieser Runde sind gelöscht."));
        QVERIFY(panel->messageIsError());
        QCOMPARE(t.server().count(QStringLiteral("admin_archive")), 0);
    }

    // The token refused by any request ends the session, with no message
    // of the panel's own (the form says it).
    void aRefusedTokenEndsTheSession_data()
    {
        QTest::addColumn<QString>("refused");
        QTest::addColumn<int>("status");
        QTest::newRow("archive 403") << "admin_archive" << 403;
        QTest::newRow("requests 401") << "admin_requests" << 401;
        QTest::newRow("next 403") << "admin_next" << 403;
        QTest::newRow("extend 401") << "admin_extend" << 401;
    }
    void aRefusedTokenEndsTheSession()
    {
        QFETCH(QString, refused);
        QFETCH(int, status);
        TestContext t;
        scriptArchive(t, {round(2, 10, false)});
        const bool onOpen = refused == u"admin_archive" || refused == u"admin_requests";
        const ScriptedResponse no =
            TestContext::answer({{"error", "Admin-Anmeldung ungültig oder abgelaufen."}}, status);
        if (onOpen)
            t.server().on(refused, no);
        auto panel = std::make_unique<AdminPanelView>();
        QSignalSpy ended(panel.get(), &AdminPanelView::sessionEnded);
        panel->setAdminToken(QStringLiteral("admin-tok"));
        panel->setContext(&t.context());
        panel->complete();
        if (!onOpen) {
            QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
            QTRY_COMPARE(panel->rounds().size(), 1);
            t.server().on(refused, no);
            if (refused == u"admin_next")
                panel->closeRound();
            else
                panel->extendRound(2);
        }
        QTRY_COMPARE(ended.count(), 1);
        QVERIFY(!panel->hasMessage());
    }

    // The archive and the requests are loaded each on its own.
    void failingRequestsLeaveTheArchive()
    {
        TestContext t;
        scriptArchive(t, {round(2, 10, false)});
        t.server().on(QStringLiteral("admin_requests"), TestContext::answer({{"error", "Wartung."}}, 500));
        auto panel = openPanel(t);
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
        QTRY_VERIFY(panel->hasMessage());
        QCOMPARE(panel->rounds().size(), 1);
        QCOMPARE(panel->messageText(), QStringLiteral("Wartung."));
        QVERIFY(panel->messageIsError());
    }

    // A second tap while the first runs sends nothing.
    void oneActionAtATime()
    {
        TestContext t;
        scriptArchive(t, {});
        auto panel = openPanel(t);
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
        ScriptedResponse held = TestContext::answer({{"ok", true}});
        held.hold = true;
        t.server().on(QStringLiteral("admin_next"), held);
        panel->closeRound();
        QTRY_COMPARE(t.server().heldCount(), 1);
        panel->closeRound();
        panel->extendRound(3);
        t.server().releaseHeld();
        QTRY_VERIFY(!panel->busy());
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 2);
        QCOMPARE(t.server().count(QStringLiteral("admin_next")), 1);
        QCOMPARE(t.server().count(QStringLiteral("admin_extend")), 0);
    }

    void photoCounts_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("line");
        QTest::newRow("none") << qint64(0) << "0 Fotos";
        QTest::newRow("one") << qint64(1) << "1 Foto";
        QTest::newRow("many") << qint64(12) << "12 Fotos";
    }
    void photoCounts()
    {
        QFETCH(qint64, count);
        QFETCH(QString, line);
        QCOMPARE(AdminPanelView::photoCount(count), line);
    }

    void closedWhileAnActionIsInFlight()
    {
        TestContext t;
        scriptArchive(t, {});
        auto panel = openPanel(t);
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 1);
        ScriptedResponse held = TestContext::answer({{"ok", true}});
        held.hold = true;
        t.server().on(QStringLiteral("admin_next"), held);
        panel->closeRound();
        QTRY_COMPARE(t.server().heldCount(), 1);
        panel.reset();
        t.server().releaseHeld();
        // A request sent after the release is answered after it; the late
        // answer must not reload for a closed panel (ASan: no touch).
        t.server().clear();
        auto next = openPanel(t);
        QCoro::waitFor(next->loadArchive());
        QTRY_COMPARE(t.server().count(QStringLiteral("admin_requests")), 2);
        QCOMPARE(t.server().count(QStringLiteral("admin_archive")), 2);
    }
};

QTEST_GUILESS_MAIN(AdminPanelViewTest)
#include "AdminPanelViewTest.moc"
