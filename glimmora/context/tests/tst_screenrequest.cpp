#include "ScreenRequest.h"

#include <QCoroSignal>
#include <QPromise>
#include <QTest>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

using namespace glimmora;

namespace {

// Work the test finishes by hand: a value, a failure the screen shows, or
// an exception nobody expects.
class Gate : public QObject {
    Q_OBJECT
public:
    std::variant<int, QString, std::string> outcome = 0;
    void finish(decltype(outcome) o)
    {
        outcome = std::move(o);
        emit finished();
    }
signals:
    void finished();
};

class Refusal final : public UserError {
public:
    QString description() const override { return QStringLiteral("abgelehnt"); }
};

QCoro::Task<int> work(Gate* gate)
{
    co_await qCoro(gate, &Gate::finished);
    if (std::holds_alternative<QString>(gate->outcome))
        throw Refusal();
    if (auto* text = std::get_if<std::string>(&gate->outcome))
        throw std::runtime_error(*text);
    co_return std::get<int>(gate->outcome);
}

// What the screen's coroutine saw; owned by the test, so it outlives the
// screen.
struct Seen {
    bool ended = false;
    std::optional<int> value;
    std::optional<QString> failure;
    bool unexpected = false;
    bool resumedGone = false;
};

// A screen coroutine as the models write it: it touches the screen after
// every resumption.
QCoro::Task<> screenCoroutine(QObject* screen, QCoro::Task<ScreenReply<int>> pending, Seen* seen)
{
    try {
        auto reply = co_await std::move(pending);
        if (!reply) {
            seen->resumedGone = true;
        } else {
            screen->setProperty("touched", true);
            seen->value = *reply;
        }
    } catch (const UserError& e) {
        screen->setProperty("touched", true);
        seen->failure = e.description();
    } catch (const std::exception&) {
        seen->unexpected = true;
    }
    seen->ended = true;
}

} // namespace

class ScreenRequestTest : public QObject {
    Q_OBJECT
private slots:
    void aLivingScreenGetsTheAnswerOrTheError_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("answer") << false;
        QTest::newRow("shown failure") << true;
    }
    void aLivingScreenGetsTheAnswerOrTheError()
    {
        QFETCH(bool, fails);
        QObject screen;
        Gate gate;
        Seen seen;
        QCoro::Task<> task = screenCoroutine(&screen, request(&screen, work(&gate)), &seen);
        QVERIFY(!seen.ended);
        if (fails)
            gate.finish(QStringLiteral("x"));
        else
            gate.finish(42);
        QCoro::waitFor(std::move(task));
        QVERIFY(seen.ended);
        QVERIFY(!seen.resumedGone);
        QVERIFY(screen.property("touched").toBool());
        if (fails) {
            QCOMPARE(seen.failure, std::optional<QString>(QStringLiteral("abgelehnt")));
            QVERIFY(!seen.value);
        } else {
            QCOMPARE(seen.value, std::optional<int>(42));
            QVERIFY(!seen.failure);
        }
    }

    // The screen is destroyed while it waits: whatever the work ends with,
    // the coroutine gets an empty reply, never the error, and ends normally
    // (an awaiting waitFor returns instead of hanging).
    void aGoneScreenGetsAnEmptyReply_data()
    {
        QTest::addColumn<int>("ending");
        QTest::newRow("answer") << 0;
        QTest::newRow("shown failure") << 1;
        QTest::newRow("unexpected failure") << 2;
    }
    void aGoneScreenGetsAnEmptyReply()
    {
        QFETCH(int, ending);
        auto screen = std::make_unique<QObject>();
        Gate gate;
        Seen seen;
        QCoro::Task<> task = screenCoroutine(screen.get(), request(screen.get(), work(&gate)), &seen);
        screen.reset();
        if (ending == 2)
            QTest::ignoreMessage(QtWarningMsg, "glimmora: unexpected failure while a screen waited: kaputt");
        if (ending == 0)
            gate.finish(7);
        else if (ending == 1)
            gate.finish(QStringLiteral("x"));
        else
            gate.finish(std::string("kaputt"));
        QCoro::waitFor(std::move(task));
        QVERIFY(seen.ended);
        QVERIFY(seen.resumedGone);
        QVERIFY(!seen.value);
        QVERIFY(!seen.failure);
        QVERIFY(!seen.unexpected);
    }

    void anUnexpectedFailureIsReportedAndPassedOn()
    {
        QObject screen;
        Gate gate;
        Seen seen;
        QCoro::Task<> task = screenCoroutine(&screen, request(&screen, work(&gate)), &seen);
        QTest::ignoreMessage(QtWarningMsg, "glimmora: unexpected failure while a screen waited: kaputt");
        gate.finish(std::string("kaputt"));
        QCoro::waitFor(std::move(task));
        QVERIFY(seen.unexpected);
        QVERIFY(!seen.resumedGone);
    }

    void aWorkerOutlivingItsScreenIsDropped()
    {
        auto screen = std::make_unique<QObject>();
        QPromise<int> promise;
        Seen seen;
        QCoro::Task<> task = screenCoroutine(screen.get(), request(screen.get(), promise.future()), &seen);
        promise.start();
        screen.reset();
        promise.addResult(5);
        promise.finish();
        QCoro::waitFor(std::move(task));
        QVERIFY(seen.ended);
        QVERIFY(seen.resumedGone);
        QVERIFY(!seen.value);
    }
};

QTEST_GUILESS_MAIN(ScreenRequestTest)
#include "tst_screenrequest.moc"
