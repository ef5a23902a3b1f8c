// GalleryView against the scriptable HTTP server, on a fake clock.
#include "ClockSync.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "GalleryView.h"
#include "InstanceConfig.h"
#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

#include <memory>
#include <optional>
#include "TestContext.h"

using namespace glimmora;
using glimmora::testing::FakeHttpServer;
using glimmora::testing::FakeTimeSource;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::TestContext;

// Checks GalleryView without any page: how answers turn into layout, status, error and countdown,
// and how requests behave when they fail, overlap with the form or outlive the view. Slots script
// the server, create a view with a token and give it a context, then run single coroutines to
// their end or call start() for real polling. Time comes from the context's fake clock, so
// intervals pass without waiting. The layout enum is registered as a metatype so that it can be a
// column in the data tables.
Q_DECLARE_METATYPE(GalleryView::Layout)

namespace {

// Milliseconds, as "now_ms" carries them. "valid_until" is in seconds, so the slots divide by 1000
// and get 1,700,000,000 as the present.
constexpr double serverNow = 1'700'000'000'000.0;
const QString token = QStringLiteral("Tok3n");

// Keeps the given order, which the slots rely on when they compare id lists.
QJsonArray photos(std::initializer_list<int> ids)
{
    QJsonArray out;
    for (int id : ids)
        out.append(QJsonObject{{"id", id}});
    return out;
}

// A gallery_status answer that also sets the server clock.
ScriptedResponse statusAnswer(QJsonObject o)
{
    // Replaces any "now_ms" the caller has put in, so that all answers built here agree on the
    // server's time.
    o.insert("now_ms", serverNow);
    return ScriptedResponse::json(o);
}

} // namespace

class TstGalleryView : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadingUntilTheFirstAnswer();
    void firstAnswerDecidesTheLayout_data();
    void firstAnswerDecidesTheLayout();
    void retryAfterAFailedFirstLoad();
    void laterFailuresKeepTheLastState();
    void notFoundLeavesTheErrorAsItWas();
    void successfulDeletionShowsDeletedAtOnce();
    void failedDeletionLeavesTheView();
    void busyWhileARequestRuns();
    void submitUnlockSendsTheFieldsAsTyped();
    void failedSubmitUnlockKeepsRequested();
    void countdown_data();
    void countdown();
    void countdownFromValidUntilFollowsTheServerClock();
    void everyAnswerRedrawsTheCountdown();
    void unlockButtonEnabling_data();
    void unlockButtonEnabling();
    void pollsEveryFiveSecondsWhileTheScreenExists();
    void startTwiceStartsOnePoll();
    void closedWhileARequestIsInFlight_data();
    void closedWhileARequestIsInFlight();
    void statusAsSeenByThePage();
    void tokenIsFixed();

private:
    // Runs one refresh to its end.
    void refreshNow(GalleryView& view) { QCoro::waitFor(view.refreshTask()); }

    std::optional<TestContext> t;
    // Both pointers lead into the context above and are valid from init() to cleanup(). Each slot
    // gets a new context, so init() has to fetch them again.
    FakeTimeSource* clock_ = nullptr;
    FakeHttpServer* server_ = nullptr;
};

void TstGalleryView::init()
{
    t.emplace();
    clock_ = &t->time();
    server_ = &t->server();
}

void TstGalleryView::cleanup() { t.reset(); }

void TstGalleryView::loadingUntilTheFirstAnswer()
{
    auto answer = statusAnswer({{"state", "current"}});
    // The held answer opens a window in which the request is out but nothing has come back, so the
    // loading state can be checked there too.
    answer.hold = true;
    server_->on(Endpoints::galleryStatus, answer);

    GalleryView view(token);
    view.setContext(&t->context());
    QCOMPARE(view.layout(), GalleryView::Layout::Loading);
    // The task is kept and not awaited yet: waiting for it here would never end, because the
    // answer is released further down.
    auto task = view.refreshTask();
    QTRY_COMPARE(server_->heldCount(), 1);
    QCOMPARE(view.layout(), GalleryView::Layout::Loading);
    QVERIFY(!view.status());
    QVERIFY(!view.error());

    server_->releaseHeld();
    QCoro::waitFor(std::move(task));
    QCOMPARE(view.layout(), GalleryView::Layout::Current);
    const auto request = server_->requestsFor(Endpoints::galleryStatus).first();
    QCOMPARE(request.query.queryItemValue("token"), token);
}

void TstGalleryView::firstAnswerDecidesTheLayout_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<GalleryView::Layout>("layout");
    QTest::addColumn<QList<qint64>>("photoIds");
    QTest::addColumn<QString>("error");

    const auto json = [](QJsonObject o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    QTest::newRow("current with photos, in the answer's order")
        << 200 << json({{"state", "current"}, {"photos", photos({9, 3, 5})}}) << GalleryView::Layout::Current
        << QList<qint64>{9, 3, 5} << QString();
    QTest::newRow("current without photos") << 200 << json({{"state", "current"}, {"photos", QJsonArray()}})
                                            << GalleryView::Layout::Current << QList<qint64>{} << QString();
    QTest::newRow("unknown state word shows the photos")
        << 200 << json({{"state", "Current"}, {"photos", photos({1})}}) << GalleryView::Layout::Current
        << QList<qint64>{1} << QString();
    QTest::newRow("old") << 200 << json({{"state", "old"}, {"photos", photos({1})}}) << GalleryView::Layout::Expired
                         << QList<qint64>{1} << QString();
    QTest::newRow("expired") << 200 << json({{"state", "expired"}}) << GalleryView::Layout::Expired << QList<qint64>{}
                             << QString();
    // A mistyped code is not an expired gallery: no extension form, no
    // deletion that could only fail.
    QTest::newRow("404 reads as not found, without an error")
        << 404 << json({{"error", "Galerie nicht gefunden"}}) << GalleryView::Layout::NotFound << QList<qint64>{}
        << QString();
    QTest::newRow("deleted") << 200 << json({{"state", "deleted"}}) << GalleryView::Layout::Deleted << QList<qint64>{}
                             << QString();
    QTest::newRow("server error with a message")
        << 500 << json({{"error", "Datenbank nicht erreichbar"}}) << GalleryView::Layout::Failed << QList<qint64>{}
        << QStringLiteral("Datenbank nicht erreichbar");
    QTest::newRow("rate limit without a message")
        << 429 << json({}) << GalleryView::Layout::Failed << QList<qint64>{} << QStringLiteral("Fehler 429");
    QTest::newRow("proxy error page") << 502 << QByteArray("<html>Bad Gateway</html>") << GalleryView::Layout::Failed
                                      << QList<qint64>{} << QStringLiteral("Serverfehler 502");
}

void TstGalleryView::firstAnswerDecidesTheLayout()
{
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(GalleryView::Layout, layout);
    QFETCH(QList<qint64>, photoIds);
    QFETCH(QString, error);

    ScriptedResponse answer{httpStatus, body};
    server_->on(Endpoints::galleryStatus, answer);
    GalleryView view(token);
    view.setContext(&t->context());
    QSignalSpy layoutSpy(&view, &GalleryView::layoutChanged);
    refreshNow(view);

    QCOMPARE(view.layout(), layout);
    QCOMPARE(layoutSpy.count(), 1);
    QCOMPARE(view.error().value_or(QString()), error);
    QCOMPARE(view.status().has_value(),
             layout != GalleryView::Layout::Failed && layout != GalleryView::Layout::NotFound);
    if (view.status())
        QCOMPARE(view.status()->photoIds, photoIds);
    QCOMPARE(view.photos()->ids(), photoIds);
}

void TstGalleryView::retryAfterAFailedFirstLoad()
{
    // An answer given with once() is used up first; the one given with on() then serves all
    // further requests. This scripts a failure followed by a recovery.
    server_->once(Endpoints::galleryStatus, ScriptedResponse::json({{"error", "Wartung"}}, 503));
    server_->on(Endpoints::galleryStatus, statusAnswer({{"state", "current"}, {"photos", photos({4})}}));
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    QCOMPARE(view.layout(), GalleryView::Layout::Failed);
    QCOMPARE(view.error(), std::optional<QString>("Wartung"));

    // The page's retry is an ordinary refresh, so success has to clear the error that the failure
    // left behind.
    refreshNow(view); // "Erneut versuchen"
    QCOMPARE(view.layout(), GalleryView::Layout::Current);
    QVERIFY(!view.error());
    QCOMPARE(view.status()->photoIds, QList<qint64>{4});
}

void TstGalleryView::laterFailuresKeepTheLastState()
{
    server_->once(Endpoints::galleryStatus, statusAnswer({{"state", "current"}, {"photos", photos({1, 2})}}));
    server_->once(Endpoints::galleryStatus, ScriptedResponse::raw(500, "oops"));
    server_->on(Endpoints::galleryStatus, statusAnswer({{"state", "current"}, {"photos", photos({1, 2, 3})}}));
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    // A copy, so the comparison after the failed refresh is against the old value and not against
    // the view's current one.
    const auto before = view.status();

    refreshNow(view);
    // Once a status has been received, a failed poll sets the error but doesn't bring up the
    // Failed layout, so the photos stay on screen through a short outage.
    QCOMPARE(view.layout(), GalleryView::Layout::Current);
    QCOMPARE(view.status(), before);
    QCOMPARE(view.error(), std::optional<QString>("Serverfehler 500"));

    refreshNow(view);
    QVERIFY(!view.error());
    QCOMPARE(view.status()->photoIds, (QList<qint64>{1, 2, 3}));
}

void TstGalleryView::notFoundLeavesTheErrorAsItWas()
{
    server_->once(Endpoints::galleryStatus, ScriptedResponse::json({{"error", "Wartung"}}, 503));
    server_->on(Endpoints::galleryStatus, ScriptedResponse::json({}, 404));
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    refreshNow(view);
    QCOMPARE(view.layout(), GalleryView::Layout::NotFound);
    QVERIFY(!view.status());
    QCOMPARE(view.error(), std::optional<QString>("Wartung"));

    // Should the gallery turn up after all, it is shown.
    server_->on(Endpoints::galleryStatus, ScriptedResponse::json({{"state", "current"}, {"photos", photos({4})}}));
    refreshNow(view);
    QCOMPARE(view.layout(), GalleryView::Layout::Current);
    QCOMPARE(view.photos()->ids(), QList<qint64>{4});
}

void TstGalleryView::successfulDeletionShowsDeletedAtOnce()
{
    // The server still answers "expired": only the deletion's own success
    // can be what shows the notice.
    server_->on(Endpoints::galleryStatus, statusAnswer({{"state", "expired"}, {"photos", photos({1})}}));
    server_->on(Endpoints::deleteGallery, ScriptedResponse::json({{"ok", true}}));
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    QCOMPARE(view.layout(), GalleryView::Layout::Expired);

    // start() was never called, so no poll can come between the deletion and the checks below.
    QCoro::waitFor(view.deleteGalleryTask());
    QCOMPARE(view.layout(), GalleryView::Layout::Deleted);
    QCOMPARE(view.status()->state, GalleryState::deleted);
    // The photo held before the deletion has to go too, not just the layout.
    QVERIFY(view.status()->photoIds.isEmpty());
    QVERIFY(!view.busy());
    const auto requests = server_->requestsFor(Endpoints::deleteGallery);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().query.queryItemValue("token"), token);

    // Polling goes on, and the next answer decides.
    refreshNow(view);
    QCOMPARE(view.layout(), GalleryView::Layout::Expired);
}

void TstGalleryView::failedDeletionLeavesTheView()
{
    server_->on(Endpoints::galleryStatus,
                statusAnswer({{"state", "current"}, {"seconds_left", 400}, {"photos", photos({1})}}));
    server_->on(Endpoints::deleteGallery, ScriptedResponse::json({{"error", "Zu viele Anfragen"}}, 429));
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    const auto before = view.status();
    // Created after the first refresh, so that the change from Loading to Current isn't counted.
    QSignalSpy layoutSpy(&view, &GalleryView::layoutChanged);

    QCoro::waitFor(view.deleteGalleryTask());
    QCOMPARE(view.layout(), GalleryView::Layout::Current);
    QCOMPARE(layoutSpy.count(), 0);
    QCOMPARE(view.status(), before);
    // A failed deletion reports its error the same way as a failed refresh, but leaves status and
    // layout alone.
    QCOMPARE(view.error(), std::optional<QString>("Zu viele Anfragen"));
    QVERIFY(!view.busy());
    QVERIFY(!view.requested());
}

void TstGalleryView::busyWhileARequestRuns()
{
    auto held = ScriptedResponse::json({});
    held.hold = true;
    server_->on(Endpoints::deleteGallery, held);
    server_->on(Endpoints::submitUnlock, held);
    GalleryView view(token);
    view.setContext(&t->context());
    // Name and contact are long enough, so whatever disables the form from here on is the running
    // request.
    view.setName("Ana");
    view.setContact("0171");
    QVERIFY(view.canSubmitUnlock());
    QSignalSpy busySpy(&view, &GalleryView::busyChanged);

    auto deletion = view.deleteGalleryTask();
    // Holds right after the call, before any event loop has run: the coroutine sets busy before it
    // first suspends. A second tap therefore finds the button disabled already.
    QVERIFY(view.busy());
    QVERIFY(!view.canSubmitUnlock());
    QTRY_COMPARE(server_->heldCount(), 1);
    server_->releaseHeld();
    QCoro::waitFor(std::move(deletion));
    QVERIFY(!view.busy());
    QVERIFY(view.canSubmitUnlock());

    auto unlock = view.submitUnlockTask();
    QVERIFY(view.busy());
    QTRY_COMPARE(server_->heldCount(), 1);
    server_->releaseHeld();
    QCoro::waitFor(std::move(unlock));
    QVERIFY(!view.busy());
    // Two requests, each switching busy on and off once, make four signals.
    QCOMPARE(busySpy.count(), 4);
}

void TstGalleryView::submitUnlockSendsTheFieldsAsTyped()
{
    server_->on(Endpoints::submitUnlock, ScriptedResponse::json({{"ok", true}}));
    GalleryView view(token);
    view.setContext(&t->context());
    // The outer spaces show that nothing is trimmed. The "&" and "=" in the contact would break
    // the query apart if they weren't encoded.
    view.setName("  Jörg Ä ");
    view.setContact(" 0171 23&45=6 ");
    view.setMessage("");
    QCoro::waitFor(view.submitUnlockTask());

    QVERIFY(view.requested());
    QVERIFY(!view.busy());
    const auto requests = server_->requestsFor(Endpoints::submitUnlock);
    QCOMPARE(requests.size(), 1);
    const QUrlQuery& q = requests.first().query;
    QCOMPARE(q.queryItemValue("token", QUrl::FullyDecoded), token);
    QCOMPARE(q.queryItemValue("name", QUrl::FullyDecoded), QStringLiteral("  Jörg Ä "));
    QCOMPARE(q.queryItemValue("contact", QUrl::FullyDecoded), QStringLiteral(" 0171 23&45=6 "));
    // queryItemValue() gives an empty string for an absent entry as well, so the presence of the
    // empty message needs its own check.
    QVERIFY(q.hasQueryItem("message"));
    QCOMPARE(q.queryItemValue("message", QUrl::FullyDecoded), QString());
}

void TstGalleryView::failedSubmitUnlockKeepsRequested()
{
    // The three calls below get these answers in order: refused, accepted, refused again.
    server_->once(Endpoints::submitUnlock, ScriptedResponse::json({{"error", "Bitte später"}}, 429));
    server_->once(Endpoints::submitUnlock, ScriptedResponse::json({}));
    server_->on(Endpoints::submitUnlock, ScriptedResponse::json({{"error", "Schon angefragt"}}, 409));
    GalleryView view(token);
    view.setContext(&t->context());
    view.setName("Ana");
    view.setContact("0171");

    QCoro::waitFor(view.submitUnlockTask());
    QVERIFY(!view.requested());
    QCOMPARE(view.error(), std::optional<QString>("Bitte später"));

    QCoro::waitFor(view.submitUnlockTask());
    QVERIFY(view.requested());
    // Success clears the error of the refused attempt.
    QVERIFY(!view.error());

    QCoro::waitFor(view.submitUnlockTask());
    // A later refusal doesn't take back a request that was accepted before: the label stays, and
    // the new error stands beside it.
    QVERIFY(view.requested());
    QCOMPARE(view.error(), std::optional<QString>("Schon angefragt"));
    QVERIFY(view.canSubmitUnlock());
}

void TstGalleryView::countdown_data()
{
    QTest::addColumn<QJsonObject>("times");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("urgent");

    const double nowSec = serverNow / 1000.0;
    QTest::newRow("300 s: 5:00, primary")
        << QJsonObject{{"seconds_left", 300}} << true << "Token läuft noch 5:00" << false;
    QTest::newRow("299 s: 4:59, orange") << QJsonObject{{"seconds_left", 299}} << true << "Token läuft noch 4:59"
                                         << true;
    QTest::newRow("0 s: 0:00, orange") << QJsonObject{{"seconds_left", 0}} << true << "Token läuft noch 0:00" << true;
    QTest::newRow("125 s") << QJsonObject{{"seconds_left", 125}} << true << "Token läuft noch 2:05" << true;
    QTest::newRow("over an hour") << QJsonObject{{"seconds_left", 3725}} << true << "Token läuft noch 62:05" << false;
    QTest::newRow("-5 s") << QJsonObject{{"seconds_left", -5}} << true << "Token läuft noch 0:00" << true;
    QTest::newRow("-65 s") << QJsonObject{{"seconds_left", -65}} << true << "Token läuft noch 0:00" << true;
    QTest::newRow("-3600 s") << QJsonObject{{"seconds_left", -3600}} << true << "Token läuft noch 0:00" << true;
    QTest::newRow("grace time when no seconds_left")
        << QJsonObject{{"grace_seconds_left", 90}, {"valid_until", nowSec + 1000}} << true << "Token läuft noch 1:30"
        << true;
    QTest::newRow("seconds_left before grace time")
        << QJsonObject{{"seconds_left", 600}, {"grace_seconds_left", 90}} << true << "Token läuft noch 10:00" << false;
    QTest::newRow("valid_until in the future, cut towards zero")
        << QJsonObject{{"valid_until", nowSec + 200.9}} << true << "Token läuft noch 3:20" << true;
    QTest::newRow("valid_until in the past")
        << QJsonObject{{"valid_until", nowSec - 75}} << true << "Token läuft noch 0:00" << true;
    QTest::newRow("valid_until beyond any count of seconds")
        << QJsonObject{{"valid_until", 1e300}} << false << "" << false;
    QTest::newRow("no time at all") << QJsonObject{} << false << "" << false;
}

void TstGalleryView::countdown()
{
    QFETCH(QJsonObject, times);
    QFETCH(bool, shown);
    QFETCH(QString, text);
    QFETCH(bool, urgent);

    // The row holds just the times; state and photos are the same for all rows, so only the times
    // can make the difference.
    times.insert("state", "current");
    times.insert("photos", photos({1}));
    server_->on(Endpoints::galleryStatus, statusAnswer(times));
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    QCOMPARE(view.layout(), GalleryView::Layout::Current);
    QCOMPARE(view.hasCountdown(), shown);
    QCOMPARE(view.countdownText(), text);
    QCOMPARE(view.countdownUrgent(), urgent);
}

void TstGalleryView::countdownFromValidUntilFollowsTheServerClock()
{
    // The device's own clocks are far from the server's: only the clock
    // estimate from "now_ms" can give these values.
    server_->on(Endpoints::galleryStatus,
                statusAnswer({{"state", "current"}, {"valid_until", serverNow / 1000.0 + 301}}));
    // From here on nothing but the first answer and the moving clock feeds the countdown; there is
    // no second refresh.
    GalleryView view(token);
    view.setContext(&t->context());
    refreshNow(view);
    QCOMPARE(view.effectiveSecondsLeft(), std::optional<qint64>(301));
    QVERIFY(!view.countdownUrgent());

    // Two seconds later 301 has become 299, which crosses the limit of 300. The value is worked
    // out anew on each read, so no new answer is needed.
    clock_->jump(2000);
    QCOMPARE(view.countdownText(), QStringLiteral("Token läuft noch 4:59"));
    QVERIFY(view.countdownUrgent());

    // 402 s have now passed since the answer. 301 - 402 would be -101, which is cut to 0.
    clock_->jump(400'000);
    QCOMPARE(view.effectiveSecondsLeft(), std::optional<qint64>(0));
    QCOMPARE(view.countdownText(), QStringLiteral("Token läuft noch 0:00"));
}

void TstGalleryView::everyAnswerRedrawsTheCountdown()
{
    server_->on(Endpoints::galleryStatus,
                statusAnswer({{"state", "current"}, {"valid_until", serverNow / 1000.0 + 100}}));
    GalleryView view(token);
    view.setContext(&t->context());
    QSignalSpy spy(&view, &GalleryView::countdownChanged);
    refreshNow(view);
    refreshNow(view);
    // Both answers are identical, yet each one gives a signal. A signal tied to a changed status
    // would leave the text standing, although the time left moves on.
    QCOMPARE(spy.count(), 2);
}

void TstGalleryView::unlockButtonEnabling_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("nothing typed") << ""
                                   << "" << false;
    QTest::newRow("one-letter name") << "A"
                                     << "01712345" << false;
    QTest::newRow("two-character contact") << "Ana"
                                           << "01" << false;
    QTest::newRow("two letters, three characters") << "Al"
                                                   << "017" << true;
    QTest::newRow("two spaces as name, long contact") << "  "
                                                      << "0171 2345678" << true;
    QTest::newRow("spaces count in the contact") << "Al"
                                                 << " 1 " << true;
    QTest::newRow("letter and combining accent are one") << QStringLiteral("e\u0301") << "017" << false;
    QTest::newRow("umlauts") << QStringLiteral("Öz") << QStringLiteral("ä@ü") << true;
}

void TstGalleryView::unlockButtonEnabling()
{
    QFETCH(QString, name);
    QFETCH(QString, contact);
    QFETCH(bool, enabled);

    GalleryView view(token);
    view.setContext(&t->context());
    QSignalSpy spy(&view, &GalleryView::canSubmitUnlockChanged);
    view.setName(name);
    view.setContact(contact);
    QCOMPARE(view.canSubmitUnlock(), enabled);
    // The signal follows the result and not each edit. In the enabled rows setName() alone changes
    // nothing, as the contact is still empty, and setContact() then flips the value once.
    QCOMPARE(spy.count(), enabled ? 1 : 0);
}

void TstGalleryView::pollsEveryFiveSecondsWhileTheScreenExists()
{
    server_->on(Endpoints::galleryStatus, statusAnswer({{"state", "current"}}));
    // Held by pointer because the slot destroys the view halfway through and then watches that the
    // polling ends.
    auto view = std::make_unique<GalleryView>(token);
    view->setContext(&t->context());
    QCOMPARE(clock_->activeTickers(), 0);
    view->start();
    QCOMPARE(clock_->activeTickers(), 1);
    // The first request goes out with start() itself and doesn't wait for the first interval.
    QTRY_COMPARE(server_->count(Endpoints::galleryStatus), 1);
    QTRY_COMPARE(view->layout(), GalleryView::Layout::Current);

    clock_->advance(4999);
    // Gives a request sent too early the chance to show up before the count is compared. One more
    // millisecond then completes the interval.
    QCoreApplication::processEvents();
    QCOMPARE(server_->count(Endpoints::galleryStatus), 1);
    clock_->advance(1);
    QTRY_COMPARE(server_->count(Endpoints::galleryStatus), 2);
    // Two intervals in one step bring two more polls, from 2 to 4.
    clock_->advance(10000);
    QTRY_COMPARE(server_->count(Endpoints::galleryStatus), 4);

    // Deleted state: polling goes on.
    server_->on(Endpoints::deleteGallery, ScriptedResponse::json({}));
    QCoro::waitFor(view->deleteGalleryTask());
    clock_->advance(5000);
    QTRY_COMPARE(server_->count(Endpoints::galleryStatus), 5);
    // The scripted status is still "current", so the poll after the deletion takes the view out of
    // Deleted again.
    QTRY_COMPARE(view->layout(), GalleryView::Layout::Current);

    view.reset();
    // Destroying the view has to take its ticker off the clock; a minute of further time then
    // sends nothing.
    QCOMPARE(clock_->activeTickers(), 0);
    clock_->advance(60000);
    QCoreApplication::processEvents();
    QCOMPARE(server_->count(Endpoints::galleryStatus), 5);
}

void TstGalleryView::startTwiceStartsOnePoll()
{
    server_->on(Endpoints::galleryStatus, statusAnswer({{"state", "current"}}));
    GalleryView view(token);
    view.setContext(&t->context());
    view.start();
    view.start();
    // The second call adds no ticker. Otherwise every interval would send two requests.
    QCOMPARE(clock_->activeTickers(), 1);
    clock_->advance(5000);
    QTRY_COMPARE(server_->count(Endpoints::galleryStatus), 2);
}

void TstGalleryView::closedWhileARequestIsInFlight_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("httpStatus");
    // Three actions with three outcomes give nine rows, since success, failure and 404 can take
    // different paths after the coroutine resumes.
    for (const char* action : {Endpoints::galleryStatus, Endpoints::submitUnlock, Endpoints::deleteGallery}) {
        QTest::addRow("%s succeeds", action) << QString::fromLatin1(action) << 200;
        QTest::addRow("%s fails", action) << QString::fromLatin1(action) << 500;
        QTest::addRow("%s not found", action) << QString::fromLatin1(action) << 404;
    }
}

void TstGalleryView::closedWhileARequestIsInFlight()
{
    QFETCH(QString, action);
    QFETCH(int, httpStatus);

    auto answer = statusAnswer({{"state", "current"}, {"photos", photos({1, 2})}});
    answer.status = httpStatus;
    answer.hold = true;
    server_->on(action, answer);

    auto* view = new GalleryView(token);
    view->setContext(&t->context());
    QPointer<GalleryView> alive(view);
    view->setName("Ana");
    view->setContact("0171");
    QCoro::Task<> task = action == Endpoints::galleryStatus ? view->refreshTask()
        : action == Endpoints::submitUnlock                 ? view->submitUnlockTask()
                                                            : view->deleteGalleryTask();
    QTRY_COMPARE(server_->heldCount(), 1);
    delete view;
    QVERIFY(!alive);

    server_->releaseHeld();
    // The coroutine resumes with the answer and must leave without touching
    // the freed screen (AddressSanitizer reports it otherwise).
    QCoro::waitFor(std::move(task));
    QCoreApplication::processEvents();
    QCOMPARE(server_->count(action), 1);
}

void TstGalleryView::statusAsSeenByThePage()
{
    server_->on(Endpoints::galleryStatus,
                statusAnswer({{"state", "old"}, {"seconds_left", 12}, {"photos", photos({7, 8})}}));
    GalleryView view(token);
    view.setContext(&t->context());
    // Before the first answer both values are invalid variants, which QML sees as undefined, so
    // the page can tell "nothing yet" from an empty status.
    QVERIFY(!view.statusValue().isValid());
    QVERIFY(!view.errorValue().isValid());
    refreshNow(view);

    const QVariantMap status = view.statusValue().toMap();
    QCOMPARE(status.value("state").toString(), QStringLiteral("old"));
    QCOMPARE(status.value("secondsLeft").toLongLong(), 12);
    // Times the answer doesn't carry must not turn into 0, which the page would take for a
    // countdown that has run out.
    QVERIFY(!status.value("graceSecondsLeft").isValid());
    QVERIFY(!status.value("validUntilSec").isValid());
    QCOMPARE(status.value("photoIds").toList(), (QVariantList{qint64(7), qint64(8)}));
}

void TstGalleryView::tokenIsFixed()
{
    GalleryView view;
    view.setContext(&t->context());
    QSignalSpy spy(&view, &GalleryView::tokenChanged);
    view.setToken(token);
    // The first token wins. A second, different one is ignored without a signal, so the view never
    // mixes answers from two galleries.
    view.setToken("other");
    QCOMPARE(view.token(), token);
    QCOMPARE(spy.count(), 1);
}

// No page is shown here, so a core application is enough and the slots run without a display.
QTEST_GUILESS_MAIN(TstGalleryView)
#include "tst_galleryview.moc"
