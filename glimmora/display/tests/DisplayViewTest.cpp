#include "DisplayView.h"
#include "Endpoints.h"
#include "TestContext.h"

#include <QJsonArray>
#include <QtTest>

using namespace glimmora;
using namespace Qt::StringLiterals;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::TestContext;

namespace {

const QString action = QString::fromLatin1(Endpoints::displayStatus);

// One moment of a run over the fake clock: optionally change what the server
// answers, move the clock, then wait for the photo list and check the photo.
struct Step {
    // Relative to the step before, so the time since opening is the sum so far.
    double advanceMs = 0;
    // Empty: the answer stays; "fail": an error answer; else the photo ids.
    std::optional<QList<qint64>> serve;
    // The helpers below set at most one of this and serve.
    bool fail = false;
    // The list from the last good answer; a failed poll must leave it as it was.
    QList<qint64> expectList;
    std::optional<qint64> expectCurrent;
};
using Steps = QList<Step>;

QJsonObject pollAnswer(const QList<qint64>& ids)
{
    QJsonArray photos;
    for (qint64 id : ids)
        photos.append(QJsonObject{{u"id"_s, id}});
    return QJsonObject{{u"photos"_s, photos}};
}

// An empty list here is still an engaged optional: serve({}, ...) makes the server answer with no
// photos, while at() leaves the previous answer in place.
Step serve(QList<qint64> ids, double advanceMs, QList<qint64> expectList, std::optional<qint64> expect)
{
    return Step{advanceMs, std::move(ids), false, std::move(expectList), expect};
}
Step at(double advanceMs, QList<qint64> expectList, std::optional<qint64> expect)
{
    return Step{advanceMs, std::nullopt, false, std::move(expectList), expect};
}
Step failing(double advanceMs, QList<qint64> expectList, std::optional<qint64> expect)
{
    return Step{advanceMs, std::nullopt, true, std::move(expectList), expect};
}

} // namespace

// Test table columns store their values through Qt's meta-type system. The macro specialises a
// template of Qt's, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Steps)

class DisplayViewTest : public QObject {
    Q_OBJECT
private slots:
    // Polls every 4 s, slideshow every 8 s: times below are since the screen
    // opened (each step advances by the given amount).
    void slideshowAndTakeover_data()
    {
        QTest::addColumn<QList<qint64>>("first");
        QTest::addColumn<Steps>("steps");
        const QList<qint64> l = {3, 5, 9};
        QTest::newRow("newest for 12 s, then backwards with wrap-around")
            << l << Steps{at(0, l, 9),    at(8000, l, 9), at(3999, l, 9), at(4001, l, 5),
                          at(8000, l, 3), at(8000, l, 9), at(8000, l, 5)};
        QTest::newRow("a later photo takes over for 12 s, then the one before it")
            << l
            << Steps{at(16000, l, 5), serve({3, 5, 9, 12}, 4000, {3, 5, 9, 12}, 12), at(4000, {3, 5, 9, 12}, 12),
                     at(8000, {3, 5, 9, 12}, 12), at(8000, {3, 5, 9, 12}, 9)};
        // A deleted photo goes with the answer that no longer lists it, not
        // at the next step; the slideshow goes on from the list's last one.
        QTest::newRow("a list without the current photo: its last one at once")
            << l << Steps{at(16000, l, 5), serve({3, 9}, 4000, {3, 9}, 9), at(8000, {3, 9}, 3)};
        QTest::newRow("a deleted photo's takeover ends with it")
            << l << Steps{serve({3, 5, 9, 12}, 4000, {3, 5, 9, 12}, 12), serve({3, 5, 9}, 4000, l, 9)};
        // A closed round or all photos deleted: nothing of the old round stays.
        QTest::newRow("an empty list clears the photo and stops the slideshow")
            << l
            << Steps{at(16000, l, 5), serve({}, 4000, {}, std::nullopt), at(8000, {}, std::nullopt),
                     serve({21}, 4000, {21}, 21)};
        QTest::newRow("failed polls keep the last good answer cycling")
            << l << Steps{at(16000, l, 5), failing(8000, l, 3), at(8000, l, 9), at(8000, l, 5)};
        QTest::newRow("the newest going back to an older id takes over too")
            << l << Steps{at(16000, l, 5), serve({3}, 4000, {3}, 3), at(12000, {3}, 3)};
        QTest::newRow("no photos yet: waiting, and the first photo takes over")
            << QList<qint64>{}
            << Steps{at(0, {}, std::nullopt), at(8000, {}, std::nullopt), serve({4}, 4000, {4}, 4), at(8000, {4}, 4)};
    }
    void slideshowAndTakeover()
    {
        QFETCH(QList<qint64>, first);
        QFETCH(Steps, steps);
        TestContext t;
        t.server().on(action, TestContext::answer(pollAnswer(first)));
        auto view = t.make<DisplayView>();
        view->setToken(u"disp-token"_s);
        // The first answer is in before the clock moves.
        QTRY_COMPARE(t.server().count(action), 1);
        if (!first.isEmpty())
            QTRY_VERIFY(view->lastKnown().has_value());
        for (const Step& step : steps) {
            if (step.serve)
                t.server().on(action, TestContext::answer(pollAnswer(*step.serve)));
            if (step.fail)
                t.server().on(action, ScriptedResponse::json({{u"error"_s, u"kaputt"_s}}, 500));
            const int before = t.server().count(action);
            t.time().advance(step.advanceMs);
            if (step.advanceMs >= DisplayView::pollPeriodMs)
                QTRY_VERIFY(t.server().count(action) > before);
            QTRY_COMPARE(view->poll().photoIds, step.expectList);
            QTRY_COMPARE(view->current(), step.expectCurrent);
        }
    }

    void pollsAtOnceThenEveryFourSecondsWithTheTokenAlone()
    {
        TestContext t;
        t.server().on(action, TestContext::answer(pollAnswer({1})));
        // Built by hand, so that the moment before complete() can be seen: with token and context
        // both set, no request may have gone out yet.
        DisplayView view;
        view.setToken(u"disp token&1"_s);
        view.setContext(&t.context());
        QCOMPARE(t.server().count(action), 0);
        view.complete();
        QTRY_COMPARE(t.server().count(action), 1);
        // The two advances put the poll exactly on the period: none at 3999 ms, one at 4000 ms.
        t.time().advance(3999);
        QCOMPARE(t.server().count(action), 1);
        t.time().advance(1);
        QTRY_COMPARE(t.server().count(action), 2);
        const auto request = t.server().requestsFor(action).last();
        QCOMPARE(request.method, QByteArray("GET"));
        // The space and the ampersand come back whole, so the token was encoded for the query. A
        // bare ampersand would have cut it off at "disp token".
        QCOMPARE(request.queryValue(u"token"_s), u"disp token&1"_s);
        QCOMPARE(request.header("x-device-token"), QByteArray());
        QCOMPARE(request.header("x-admin-token"), QByteArray());
    }

    // A server that is down or restarting is asked every second, so the
    // kiosk is back within a second of its return; a refusal is not.
    void aServerThatIsDownIsAskedEverySecondUntilItAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("pollsInThreeSeconds");
        QTest::newRow("unavailable") << 503 << 3;
        QTest::newRow("bad gateway") << 502 << 3;
        QTest::newRow("refused") << 403 << 0;
    }
    void aServerThatIsDownIsAskedEverySecondUntilItAnswers()
    {
        QFETCH(int, status);
        QFETCH(int, pollsInThreeSeconds);
        TestContext t;
        t.server().on(action, ScriptedResponse::json({{u"error"_s, u"weg"_s}}, status));
        auto view = t.make<DisplayView>();
        view->setToken(u"disp-token"_s);
        QTRY_COMPARE(t.server().count(action), 1);
        t.settle();
        for (int second = 0; second < 3; ++second) {
            t.time().advance(1000);
            t.settle();
        }
        QCOMPARE(t.server().count(action), 1 + pollsInThreeSeconds);

        // Answered again: every four seconds from then on.
        t.server().on(action, TestContext::answer(pollAnswer({4})));
        t.time().advance(1000);
        QTRY_COMPARE(view->poll().photoIds, QList<qint64>{4});
        const int answered = t.server().count(action);
        t.time().advance(3999);
        t.settle();
        QCOMPARE(t.server().count(action), answered);
        t.time().advance(1);
        QTRY_COMPARE(t.server().count(action), answered + 1);
    }

    // The page loads nextUrl ahead; it must be the photo the next step shows.
    void thePreloadedPhotoIsTheOneShownNext()
    {
        TestContext t;
        t.server().on(action, TestContext::answer(pollAnswer({3, 5, 9})));
        auto view = t.make<DisplayView>();
        view->setToken(u"disp-token"_s);
        view->setPhotoWidthPx(2048);
        QTRY_COMPARE(view->current(), std::optional<qint64>(9));
        // 5, 3, 9 (wrapped), 5.
        for (int step = 0; step < 4; ++step) {
            const QUrl ahead = view->nextUrl();
            QVERIFY(ahead.isValid() && !ahead.isEmpty());
            t.time().advance(DisplayView::slideshowPeriodMs * (step == 0 ? 2 : 1));
            QCOMPARE(view->currentUrl(), ahead);
        }
        QCOMPARE(view->currentUrl().toString(), t.server().baseUrl() + u"photo.php?id=5&t=disp-token&w=2048"_s);
    }

    void codesAndSelfieCodeComeFromTheAnswer()
    {
        TestContext t;
        QJsonObject answer = pollAnswer({1});
        answer.insert(u"gallery_token"_s, u"gT1"_s);
        answer.insert(u"selfie_code"_s, u"482913"_s);
        answer.insert(u"wifi"_s, QJsonObject{{u"ssid"_s, u"Stand;1"_s}, {u"password"_s, u"pw"_s}});
        t.server().on(action, TestContext::answer(answer));
        auto view = t.make<DisplayView>();
        // The first answer cannot have been read yet, so all three texts have to start empty.
        QCOMPARE(view->galleryLink(), QString());
        QCOMPARE(view->wifiPayload(), QString());
        QCOMPARE(view->selfieCode(), QString());
        QTRY_COMPARE(view->selfieCode(), u"482913"_s);
        QCOMPARE(view->galleryLink(), t.server().baseUrl() + u"#/g/gT1"_s);
        // The SSID Stand;1 has its semicolon escaped on the way into the payload.
        QCOMPARE(view->wifiPayload(), u"WIFI:T:WPA;S:Stand\\;1;P:pw;;"_s);

        // An answer without them takes them away again.
        t.server().on(action, TestContext::answer(pollAnswer({1})));
        t.time().advance(DisplayView::pollPeriodMs);
        QTRY_COMPARE(view->selfieCode(), QString());
        QCOMPARE(view->galleryLink(), QString());
        QCOMPARE(view->wifiPayload(), QString());
    }

    // Run under ASan: an answer arriving after the screen closed must not
    // touch it.
    void anAnswerOutlivingTheScreenIsDropped()
    {
        TestContext t;
        ScriptedResponse held = TestContext::answer(pollAnswer({1, 2}));
        held.hold = true;
        t.server().on(action, held);
        auto view = t.make<DisplayView>();
        // The request has to be in flight before the view is destroyed; otherwise there would be
        // no late answer to test.
        QTRY_COMPARE(t.server().heldCount(), 1);
        view.reset();
        t.server().releaseHeld();
        QTRY_COMPARE(t.server().heldCount(), 0);
        // The late answer is delivered before a later request's is.
        t.settle();
    }
};

QTEST_MAIN(DisplayViewTest)
#include "DisplayViewTest.moc"
