// The selfie screen model against the scriptable test server, on a fake
// clock: what is sent, which phase and text follow from each answer, when
// the status polls begin, and that a closed screen ignores late answers.

#include "CaptureCountdown.h"
#include "ClockSync.h"
#include "SelfieScripts.h"
#include "SelfieView.h"
#include "ZelvoClient.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <limits>
#include <map>
#include <memory>

using namespace glimmora;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::SelfieScripts;
using Phase = SelfieView::Phase;

namespace {

const QString tooMany = QStringLiteral("Zu viele Versuche – bitte kurz warten.");
const QString notAccepted = QStringLiteral("Code nicht gültig – bitte den Code am Stand prüfen und erneut versuchen.");

} // namespace

class TestSelfieView : public QObject, private SelfieScripts {
    Q_OBJECT

private:
    // Starts and waits until the start has settled.
    void start(SelfieView& view, const QString& code = QStringLiteral("482913"))
    {
        view.setCodeInput(code);
        view.startSelfie();
        QVERIFY(view.busy());
        QTRY_VERIFY(!view.busy());
    }

    // Into the countdown with the capture aheadMs away.
    void startCountdown(SelfieView& view, double aheadMs)
    {
        scriptGoodStart(aheadMs);
        start(view);
        QCOMPARE(view.phase(), Phase::countdown);
    }

    int statusRequests() const { return server().count(QStringLiteral("selfie_status")); }

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void initialState()
    {
        SelfieView view;
        view.setContext(&context());
        view.complete();
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(view.codeInput(), QString());
        QVERIFY(!view.session() && !view.job() && !view.status());
        QVERIFY(!view.galleryToken() && !view.error());
        QVERIFY(!view.busy());
        QVERIFY(!view.showCardFlow());
        QVERIFY(view.statusTimer()->isActive());
        QCOMPARE(view.secondsLeft(), 0);
    }

    // The timer lives as long as the screen, and ends with it.
    void statusTimerLivesWithTheScreen()
    {
        const int before = time().activeTickers();
        auto view = std::make_unique<SelfieView>();
        view->setContext(&context());
        view->complete();
        QVERIFY(time().activeTickers() > before);
        view->resetSelfie();
        QVERIFY(view->statusTimer()->isActive());
        view.reset();
        QCOMPARE(time().activeTickers(), before);
    }

    void enablingRule_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("five digits") << "48291" << false;
        QTest::newRow("six digits") << "482913" << true;
        QTest::newRow("seven digits") << "4829137" << true;
        QTest::newRow("five and a space") << "48291 " << true;
        QTest::newRow("letters count too") << "abcdef" << true;
        // Five visible characters, six code units.
        QTest::newRow("accent on five") << QString::fromUtf8("4829e\u0301") << false;
        QTest::newRow("accent on six") << QString::fromUtf8("48291e\u0301") << true;
    }
    void enablingRule()
    {
        QFETCH(QString, code);
        QFETCH(bool, enabled);
        SelfieView view;
        view.setContext(&context());
        view.complete();
        QSignalSpy changed(&view, &SelfieView::canStartChanged);
        view.setCodeInput(code);
        QCOMPARE(view.canStart(), enabled);
        QCOMPARE(changed.isEmpty(), code.isEmpty());
    }

    void busyDisablesStart()
    {
        server().once(QStringLiteral("selfie_begin"), [this] {
            ScriptedResponse r = answer({{"session", "s"}, {"gate", false}});
            r.hold = true;
            return r;
        }());
        SelfieView view;
        view.setContext(&context());
        view.complete();
        view.setCodeInput(QStringLiteral("482913"));
        QVERIFY(view.canStart());
        view.startSelfie();
        QVERIFY(view.busy());
        QVERIFY(!view.canStart());
        QTRY_COMPARE(server().heldCount(), 1);
        server().releaseHeld();
        QTRY_VERIFY(!view.busy());
        QVERIFY(view.canStart());
    }

    // The code goes out exactly as typed: no trimming, no filtering.
    void codeIsSentAsTyped_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("six") << "482913";
        QTest::newRow("seven") << "4829137";
        QTest::newRow("spaces kept") << " 482 913 ";
        QTest::newRow("umlaut and plus") << QString::fromUtf8("ä+4829&x=1");
    }
    void codeIsSentAsTyped()
    {
        QFETCH(QString, code);
        scriptGoodStart(10000);
        SelfieView view;
        view.setContext(&context());
        view.complete();
        start(view, code);
        const auto begins = server().requestsFor(QStringLiteral("selfie_begin"));
        QCOMPARE(begins.size(), 1);
        QCOMPARE(begins[0].query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded), code);
        QVERIFY(begins[0].header("x-device-token").isEmpty());
        QVERIFY(begins[0].header("x-admin-token").isEmpty());
        const auto starts = server().requestsFor(QStringLiteral("selfie_start"));
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts[0].query.queryItemValue(QStringLiteral("session")), QStringLiteral("sess-1"));
    }

    void gateTrueStartsTheCountdown()
    {
        SelfieView view;
        view.setContext(&context());
        view.complete();
        // An earlier failure leaves its text; the successful start clears it.
        server().once(QStringLiteral("selfie_begin"), answer({{"error", "x"}}, 429));
        view.setCodeInput(QStringLiteral("482913"));
        view.startSelfie();
        QTRY_VERIFY(!view.busy());
        QCOMPARE(view.errorText(), tooMany);

        QSignalSpy phases(&view, &SelfieView::phaseChanged);
        startCountdown(view, 10400);
        QCOMPARE(phases.count(), 1);
        QVERIFY(view.session());
        QCOMPARE(view.session()->session, QStringLiteral("sess-1"));
        QVERIFY(view.session()->gate);
        QVERIFY(view.job());
        QCOMPARE(view.jobId(), QStringLiteral("job-1"));
        QCOMPARE(view.visitorToken(), QStringLiteral("vt-1"));
        QVERIFY(!view.error());
        QCOMPARE(view.secondsLeft(), 10);
        QCOMPARE(view.secondsText(), QStringLiteral("10"));
    }

    // Every failure of either request keeps the code view with a text, and
    // the button can be pressed again (which begins anew).
    void startFailures_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");

        QTest::newRow("begin 429") << "selfie_begin" << 429 << QByteArray(R"({"error":"rate limited"})") << tooMany;
        QTest::newRow("begin 429 without body") << "selfie_begin" << 429 << QByteArray() << tooMany;
        QTest::newRow("begin rejected") << "selfie_begin" << 404 << QByteArray(R"({"error":"Code unbekannt."})")
                                        << "Code unbekannt.";
        QTest::newRow("begin error without text")
            << "selfie_begin" << 400 << QByteArray(R"({"error":7})") << "Fehler 400";
        QTest::newRow("begin html") << "selfie_begin" << 502 << QByteArray("<html>bad</html>") << "Serverfehler 502";
        QTest::newRow("start 429") << "selfie_start" << 429 << QByteArray(R"({"error":"Zu schnell"})") << tooMany;
        QTest::newRow("start rejected") << "selfie_start" << 409 << QByteArray(R"({"error":"Session abgelaufen."})")
                                        << "Session abgelaufen.";
        QTest::newRow("start 500") << "selfie_start" << 500 << QByteArray("{}") << "Fehler 500";
    }
    void startFailures()
    {
        QFETCH(QString, failing);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);

        const bool startFails = failing == QLatin1String("selfie_start");
        if (startFails)
            server().on(QStringLiteral("selfie_begin"), answer({{"session", "sess-9"}, {"gate", true}}));
        server().on(failing, ScriptedResponse::raw(status, body, "application/json"));

        SelfieView view;
        view.setContext(&context());
        view.complete();
        start(view);
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(view.errorText(), shown);
        QVERIFY(view.hasError());
        QVERIFY(!view.job());
        // A session that was opened stays; the next press begins anew.
        QCOMPARE(view.session().has_value(), startFails);
        QCOMPARE(server().count(QStringLiteral("selfie_start")), startFails ? 1 : 0);
        QVERIFY(view.canStart());

        start(view);
        QCOMPARE(server().count(QStringLiteral("selfie_begin")), 2);
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(view.errorText(), shown);
    }

    // Nothing answers at all: the network layer's own text.
    void transportFailure()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        context().instance().setBaseUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));

        SelfieView view;
        view.setContext(&context());
        view.complete();
        start(view);
        QCOMPARE(view.phase(), Phase::code);
        QVERIFY(view.hasError());
        QVERIFY(!view.errorText().isEmpty());
        QVERIFY(view.errorText() != tooMany);
        QVERIFY(!view.session());
    }

    void gateFalseStaysAtTheCodeWithTheError()
    {
        server().once(QStringLiteral("selfie_begin"), answer({{"session", "sess-2"}, {"gate", false}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        start(view);
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(view.errorText(), notAccepted);
        QVERIFY(view.session());
        QCOMPARE(view.sessionId(), QStringLiteral("sess-2"));
        QVERIFY(!view.job());
        QCOMPARE(server().count(QStringLiteral("selfie_start")), 0);

        // Nothing else happens: time passes, nothing is asked.
        time().advance(5000);
        QCoreApplication::processEvents();
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(statusRequests(), 0);

        view.resetSelfie();
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(view.codeInput(), QString());
        QVERIFY(!view.session() && !view.job() && !view.status() && !view.error());
        QVERIFY(!view.galleryToken());
    }

    // The number flips on the server's whole seconds by itself, and the
    // first status request goes out at the first tick at which it shows 0.
    void noStatusRequestBeforeZero()
    {
        server().on(QStringLiteral("selfie_status"), answer({{"state", "pending"}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, 4600);
        QCOMPARE(view.secondsLeft(), 4);

        QSignalSpy flips(&view, &SelfieView::secondsLeftChanged);
        time().advance(599);
        QCOMPARE(view.secondsLeft(), 4);
        time().advance(2); // 3.999 s left
        QCOMPARE(view.secondsLeft(), 3);
        QCOMPARE(flips.count(), 1);
        time().advance(2998); // 1.001 s left; ticks at 1 s, 2 s and 3 s have passed
        QCOMPARE(view.secondsLeft(), 1);
        time().advance(2); // 0.999 s left
        QCOMPARE(view.secondsLeft(), 0);
        QCOMPARE(flips.count(), 4);
        time().advance(398); // just before the tick at 4 s
        QCoreApplication::processEvents();
        QCOMPARE(statusRequests(), 0);

        time().advance(1); // the tick at 4 s: 0.6 s left, the number shows 0
        QTRY_COMPARE(statusRequests(), 1);
        QTRY_VERIFY(view.status());
        // By the time the answer is back, any earlier request would be in too.
        QCOMPARE(statusRequests(), 1);
        const auto polls = server().requestsFor(QStringLiteral("selfie_status"));
        QCOMPARE(polls[0].query.queryItemValue(QStringLiteral("job")), QStringLiteral("job-1"));
        QCOMPARE(polls[0].query.queryItemValue(QStringLiteral("visitor_token")), QStringLiteral("vt-1"));
        QVERIFY(polls[0].header("x-device-token").isEmpty());
    }

    // pending (and anything not understood) keeps the view at 0 and the
    // polls coming once a second, without waiting for earlier answers.
    void pendingKeepsPolling_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::newRow("pending") << QJsonObject{{"state", "pending"}};
        QTest::newRow("unknown word") << QJsonObject{{"state", "Done"}};
        QTest::newRow("no state") << QJsonObject{};
    }
    void pendingKeepsPolling()
    {
        QFETCH(QJsonObject, reply);
        server().on(QStringLiteral("selfie_status"), answer(reply));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, -2000);
        QCOMPARE(view.secondsLeft(), 0);
        for (int n = 1; n <= 3; ++n) {
            time().advance(1000);
            QTRY_COMPARE(statusRequests(), n);
            QTRY_VERIFY(view.status());
            QCOMPARE(view.phase(), Phase::countdown);
            QCOMPARE(view.secondsLeft(), 0);
        }

        // Unanswered polls do not hold the next ones back.
        ScriptedResponse held = answer({{"state", "pending"}});
        held.hold = true;
        server().on(QStringLiteral("selfie_status"), held);
        time().advance(3000);
        QTRY_COMPARE(server().heldCount(), 3);
        server().releaseHeld();
        QTRY_COMPARE(server().heldCount(), 0);
        QCOMPARE(view.phase(), Phase::countdown);
    }

    void statusFailureKeepsPolling()
    {
        server().on(QStringLiteral("selfie_status"), answer({{"error", "kaputt"}}, 500));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, 0);
        time().advance(1000);
        QTRY_COMPARE(statusRequests(), 1);
        time().advance(1000);
        QTRY_COMPARE(statusRequests(), 2);
        QCOMPARE(view.phase(), Phase::countdown);
        QVERIFY(!view.status());
        QVERIFY(!view.error());

        server().on(QStringLiteral("selfie_status"), answer({{"state", "missed"}}));
        time().advance(1000);
        QTRY_COMPARE(view.phase(), Phase::done);
        QVERIFY(view.missed());
    }

    // A capture time already past shows 0 and the polls start at the next
    // tick, not before.
    void pastCaptureShowsZero()
    {
        server().on(QStringLiteral("selfie_status"), answer({{"state", "pending"}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, -7300);
        QCOMPARE(view.secondsLeft(), 0);
        QCOMPARE(view.secondsText(), QStringLiteral("0"));
        QCoreApplication::processEvents();
        QCOMPARE(statusRequests(), 0);
        time().advance(1000);
        QTRY_COMPARE(statusRequests(), 1);
    }

    // Absurd capture times neither break the screen nor start polls early.
    void farOffCaptureTimes()
    {
        server().on(QStringLiteral("selfie_status"), answer({{"state", "pending"}}));
        server().on(QStringLiteral("selfie_begin"), answer({{"session", "s"}, {"gate", true}}));
        server().once(QStringLiteral("selfie_start"),
                      answer({{"job", "j"}, {"visitor_token", "v"}, {"capture_at", 1e300}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        start(view);
        QCOMPARE(view.phase(), Phase::countdown);
        QCOMPARE(view.secondsLeft(), std::numeric_limits<qint64>::max());
        QCOMPARE(view.secondsText(), QStringLiteral("9223372036854775807"));
        time().advance(3000);
        QCoreApplication::processEvents();
        QCOMPARE(statusRequests(), 0);

        view.resetSelfie();
        server().once(QStringLiteral("selfie_start"),
                      answer({{"job", "j"}, {"visitor_token", "v"}, {"capture_at", -1e300}}));
        start(view);
        QCOMPARE(view.secondsLeft(), 0);
        time().advance(1000);
        QTRY_COMPARE(statusRequests(), 1);
    }

    // done: the gallery token is fetched once and "#/g/" taken out of it;
    // without a usable answer the success view goes without the link.
    void doneOutcomes_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<int>("galleryStatus");
        QTest::addColumn<QJsonObject>("galleryReply");
        QTest::addColumn<QVariant>("token");
        QTest::addColumn<QVariant>("photoId");
        QTest::addColumn<bool>("cardReady");

        const QJsonObject withPhoto{{"state", "done"}, {"photo_id", 42}, {"card_ready", true}};
        const QJsonObject withoutPhoto{{"state", "done"}};
        QTest::newRow("path form") << withPhoto << 200 << QJsonObject{{"gallery", "#/g/Ab3xY9"}} << QVariant("Ab3xY9")
                                   << QVariant(qint64(42)) << true;
        QTest::newRow("no photo id") << withoutPhoto << 200 << QJsonObject{{"gallery", "#/g/Ab3xY9"}}
                                     << QVariant("Ab3xY9") << QVariant() << false;
        QTest::newRow("plain token") << withPhoto << 200 << QJsonObject{{"gallery", "Zq81"}} << QVariant("Zq81")
                                     << QVariant(qint64(42)) << true;
        QTest::newRow("every occurrence") << withoutPhoto << 200 << QJsonObject{{"gallery", "#/g/ab#/g/cd"}}
                                          << QVariant("abcd") << QVariant() << false;
        QTest::newRow("link form") << withoutPhoto << 200 << QJsonObject{{"gallery", "https://x.example/#/g/T0k"}}
                                   << QVariant("https://x.example/T0k") << QVariant() << false;
        QTest::newRow("no field") << withPhoto << 200 << QJsonObject{} << QVariant() << QVariant(qint64(42)) << true;
        QTest::newRow("not text") << withoutPhoto << 200 << QJsonObject{{"gallery", 17}} << QVariant() << QVariant()
                                  << false;
        QTest::newRow("gallery fails") << withPhoto << 503 << QJsonObject{{"error", "Wartung"}, {"gallery", "#/g/x"}}
                                       << QVariant() << QVariant(qint64(42)) << true;
    }
    void doneOutcomes()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(int, galleryStatus);
        QFETCH(QJsonObject, galleryReply);
        QFETCH(QVariant, token);
        QFETCH(QVariant, photoId);
        QFETCH(bool, cardReady);

        server().on(QStringLiteral("selfie_status"), answer(reply));
        server().on(QStringLiteral("selfie_gallery"), answer(galleryReply, galleryStatus));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, 500);
        time().advance(1000);
        QTRY_COMPARE(view.phase(), Phase::done);
        QVERIFY(!view.missed());
        QCOMPARE(server().count(QStringLiteral("selfie_gallery")), 1);
        // The backend hands the token only to this job's visitor.
        const QUrlQuery galleryQuery = server().requestsFor(QStringLiteral("selfie_gallery"))[0].query;
        QCOMPARE(galleryQuery.queryItems().size(), 3); // action, job, visitor_token
        QCOMPARE(galleryQuery.queryItemValue(QStringLiteral("job")), QStringLiteral("job-1"));
        QCOMPARE(galleryQuery.queryItemValue(QStringLiteral("visitor_token")), QStringLiteral("vt-1"));
        QCOMPARE(view.hasGalleryToken(), token.isValid());
        if (token.isValid())
            QCOMPARE(view.galleryTokenText(), token.toString());
        QCOMPARE(view.photoIdVariant(), photoId);
        QCOMPARE(view.cardReady(), cardReady);
        QVERIFY(!view.showCardFlow());
        QVERIFY(!view.error());

        // Once done, ticks ask no more.
        const int polls = statusRequests();
        time().advance(3000);
        QCoreApplication::processEvents();
        QCOMPARE(statusRequests(), polls);
    }

    // A later done answer with the token already there does not fetch again.
    void doneWithTokenDoesNotFetchAgain()
    {
        server().on(QStringLiteral("selfie_status"), answer({{"state", "done"}, {"photo_id", 5}}));
        server().on(QStringLiteral("selfie_gallery"), answer({{"gallery", "#/g/G1"}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, 0);
        time().advance(1000);
        QTRY_COMPARE(view.phase(), Phase::done);
        server().on(QStringLiteral("selfie_status"), answer({{"state", "done"}, {"photo_id", 6}}));
        server().on(QStringLiteral("selfie_gallery"), answer({{"gallery", "#/g/OTHER"}}));
        view.pollSelfieStatus();
        QTRY_COMPARE(view.photoIdVariant(), QVariant(qint64(6)));
        QCOMPARE(view.galleryTokenText(), QStringLiteral("G1"));
        // A fetch of our own behind it: the only second gallery request.
        view.fetchSelfieGallery();
        QTRY_COMPARE(view.galleryTokenText(), QStringLiteral("OTHER"));
        QCOMPARE(server().count(QStringLiteral("selfie_gallery")), 2);
        QCOMPARE(view.phase(), Phase::done);
    }

    void rememberGalleryToken()
    {
        context().tokens().save(TokenKind::gallery, QStringLiteral("older"));
        server().on(QStringLiteral("selfie_status"), answer({{"state", "done"}}));
        server().on(QStringLiteral("selfie_gallery"), answer({{"gallery", "#/g/Rnd7"}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, 0);
        time().advance(1000);
        QTRY_COMPARE(view.phase(), Phase::done);
        // Only following the link stores it.
        QCOMPARE(context().tokens().load(TokenKind::gallery), QStringLiteral("older"));
        view.rememberGalleryToken();
        QCOMPARE(context().tokens().load(TokenKind::gallery), QStringLiteral("Rnd7"));
    }

    void missedAndReset()
    {
        server().on(QStringLiteral("selfie_status"), answer({{"state", "missed"}}));
        SelfieView view;
        view.setContext(&context());
        view.complete();
        view.setShowCardFlow(true);
        startCountdown(view, 300);
        time().advance(1000);
        QTRY_COMPARE(view.phase(), Phase::done);
        QVERIFY(view.missed());
        QCOMPARE(server().count(QStringLiteral("selfie_gallery")), 0);
        QVERIFY(!view.galleryToken());

        view.resetSelfie();
        QCOMPARE(view.phase(), Phase::code);
        QCOMPARE(view.codeInput(), QString());
        QVERIFY(!view.session() && !view.job() && !view.status());
        QVERIFY(!view.galleryToken() && !view.error());
        QVERIFY(!view.missed());
        // Left as they were.
        QVERIFY(view.showCardFlow());
        QVERIFY(!view.busy());
        QVERIFY(view.statusTimer()->isActive());
        time().advance(3000);
        QCoreApplication::processEvents();
        QCOMPARE(statusRequests(), 1);

        // And a new selfie runs from the start.
        server().on(QStringLiteral("selfie_status"), answer({{"state", "pending"}}));
        startCountdown(view, 2500);
        QCOMPARE(view.secondsLeft(), 2);
    }

    // An answer for a job the visitor has since abandoned changes nothing,
    // whether the screen is back at the code or already counts down to the
    // next job.
    void lateAnswerForAbandonedJobIsIgnored_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("restart");
        QTest::newRow("status, reset") << "selfie_status" << false;
        QTest::newRow("status, next job") << "selfie_status" << true;
        QTest::newRow("gallery, reset") << "selfie_gallery" << false;
        QTest::newRow("gallery, next job") << "selfie_gallery" << true;
    }
    void lateAnswerForAbandonedJobIsIgnored()
    {
        QFETCH(QString, held);
        QFETCH(bool, restart);
        std::map<QString, ScriptedResponse> replies{
            {QStringLiteral("selfie_status"), answer({{"state", "done"}, {"photo_id", 3}})},
            {QStringLiteral("selfie_gallery"), answer({{"gallery", "#/g/G"}})}};
        replies.at(held).hold = true;
        for (const auto& [action, reply] : replies)
            server().on(action, reply);
        SelfieView view;
        view.setContext(&context());
        view.complete();
        startCountdown(view, 0);
        time().advance(1000);
        QTRY_COMPARE(server().heldCount(), 1);
        view.resetSelfie();
        if (restart) {
            scriptGoodStart(5000, QStringLiteral("job-2"));
            start(view);
            QCOMPARE(view.phase(), Phase::countdown);
        }
        // The answer's "now_ms" opens a new clock window 31 s on: once the
        // clock has moved, the client has taken the answer in.
        time().jump(31000);
        const double releasedAt = time().uptimeMs();
        server().releaseHeld();
        QTRY_COMPARE(context().clock().math().windowStartLocalMs, releasedAt);
        QCOMPARE(view.phase(), restart ? Phase::countdown : Phase::code);
        QCOMPARE(view.jobId(), restart ? QStringLiteral("job-2") : QString());
        QVERIFY(!view.status());
        QVERIFY(!view.galleryToken());
        QCOMPARE(server().count(QStringLiteral("selfie_gallery")), held == QLatin1String("selfie_gallery") ? 1 : 0);
    }

    // The screen goes away while its request is out; the answer that comes
    // later must not touch it. The answer's "now_ms" shows when the client
    // has taken it in: it starts a new clock window 31 s on.
    void closedWhileInFlight_data()
    {
        QTest::addColumn<QString>("held");
        QTest::newRow("begin") << "selfie_begin";
        QTest::newRow("start") << "selfie_start";
        QTest::newRow("status") << "selfie_status";
        QTest::newRow("gallery") << "selfie_gallery";
    }
    void closedWhileInFlight()
    {
        QFETCH(QString, held);
        server().on(QStringLiteral("selfie_begin"), answer({{"session", "s"}, {"gate", true}}));
        server().on(QStringLiteral("selfie_start"),
                    answer({{"job", "j"}, {"visitor_token", "v"}, {"capture_at", serverNowMs() / 1000.0}}));
        server().on(QStringLiteral("selfie_status"), answer({{"state", "done"}}));
        server().on(QStringLiteral("selfie_gallery"), answer({{"gallery", "#/g/G"}}));
        const double lateServerMs = serverEpochMs + 123'456'789.0;
        ScriptedResponse late = ScriptedResponse::json({{"now_ms", lateServerMs},
                                                        {"session", "s"},
                                                        {"gate", true},
                                                        {"job", "j"},
                                                        {"visitor_token", "v"},
                                                        {"capture_at", 0},
                                                        {"state", "done"},
                                                        {"gallery", "#/g/G"}});
        late.hold = true;
        server().on(held, late);

        auto view = std::make_unique<SelfieView>();
        view->setContext(&context());
        view->complete();
        QPointer<SelfieView> watch(view.get());
        view->setCodeInput(QStringLiteral("482913"));
        view->startSelfie();
        if (held == QLatin1String("selfie_status") || held == QLatin1String("selfie_gallery")) {
            QTRY_COMPARE(view->phase(), Phase::countdown);
            time().advance(1000);
        }
        QTRY_COMPARE(server().heldCount(), 1);
        view.reset();
        QVERIFY(!watch);

        time().jump(31000);
        const double releasedAt = time().uptimeMs();
        server().releaseHeld();
        QTRY_COMPARE(context().clock().math().windowStartLocalMs, releasedAt);
        QCOMPARE(context().clock().serverNowMs(), lateServerMs + 31000.0 / 2);
    }
};

QTEST_GUILESS_MAIN(TestSelfieView)
#include "tst_selfieview.moc"
