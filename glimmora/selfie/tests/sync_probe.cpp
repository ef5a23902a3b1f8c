// One side of the countdown sync test, in a process of its own so that it
// has its own client and its own estimate of the server clock, as a real
// kiosk and a real phone do.
//
//   selfie_sync_probe kiosk <base url> <robot token>
//   selfie_sync_probe phone <base url> <selfie code>
//
// It runs the real screen model against the backend and samples the number
// that screen would show every 10 ms. Lines on stdout (times are the wall
// clock, CLOCK_REALTIME, in ms with fractions, shared by all processes):
//   code <code>              kiosk: the selfie code of its first poll with one
//   capture <captureAtSec>   the job's capture time, once known
//   sample-flip <n> <ms>     the first sample that showed n after n + 1
//   signal-flip <n> <ms>     when the model announced n after n + 1
//   rtt <ms>                 the round trip the clock estimate rests on
//   done                     the number has shown 0 for a while, or time is up

#include "CaptureCountdown.h"
#include "ClockSync.h"
#include "InstanceConfig.h"
#include "Records.h"
#include "RobotView.h"
#include "SelfieView.h"
#include "TokenStore.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include "AppContext.h"

using namespace glimmora;

namespace {

double wallMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Watches one number: every 10 ms a sample, plus the model's own signal.
class Sampler : public QObject {
public:
    Sampler(std::function<std::optional<qint64>()> read, const ClockSync& clock, QObject* parent)
        : QObject(parent), read_(std::move(read)), clock_(clock)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &Sampler::sample);
        timer_.start(10);
    }

    void sample()
    {
        const std::optional<qint64> now = read_();
        const double t = wallMs();
        if (now && last_ && *now == *last_ - 1)
            say(QStringLiteral("sample-flip %1 %2").arg(*now).arg(t, 0, 'f', 3));
        if (now)
            last_ = now;
        if (now && *now == 0) {
            if (!zeroSince_)
                zeroSince_ = t;
            else if (t - *zeroSince_ > 300) {
                say(QStringLiteral("rtt %1").arg(clock_.math().bestRttMs, 0, 'f', 1));
                say(QStringLiteral("done"));
                QCoreApplication::quit();
            }
        }
    }

    // For the model's change signal.
    void announced(std::optional<qint64> value)
    {
        const double t = wallMs();
        if (value && lastSignalled_ && *value == *lastSignalled_ - 1)
            say(QStringLiteral("signal-flip %1 %2").arg(*value).arg(t, 0, 'f', 3));
        if (value)
            lastSignalled_ = value;
    }

private:
    std::function<std::optional<qint64>()> read_;
    const ClockSync& clock_;
    QTimer timer_;
    std::optional<qint64> last_;
    std::optional<qint64> lastSignalled_;
    std::optional<double> zeroSince_;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fputs("usage: selfie_sync_probe kiosk|phone <base url> <token or code>\n", stderr);
        return 2;
    }
    // Real time, as a stand runs; tokens and settings of its own.
    QTemporaryDir folder;
    AppContext::Parts parts;
    parts.credentials = makeMemoryBackend();
    parts.settingsFile = folder.filePath(QStringLiteral("glimmora.conf"));
    parts.outboxFolder = folder.filePath(QStringLiteral("outbox"));
    AppContext context(std::move(parts));
    // The screens go before the context they hold on to.
    QObject screens;
    context.instance().setBaseUrl(args[2]);
    const QString role = args[1];

    // Bounded: a countdown of a few seconds, with time for the job to arrive.
    QTimer::singleShot(30000, &app, [] {
        say(QStringLiteral("done timeout"));
        QCoreApplication::exit(3);
    });

    if (role == QLatin1String("phone")) {
        auto* view = new SelfieView(&screens);
        view->setContext(&context);
        view->complete();
        auto read = [view]() -> std::optional<qint64> {
            if (view->phase() != SelfieView::Phase::countdown || !view->hasJob())
                return std::nullopt;
            return view->secondsLeft();
        };
        auto* sampler = new Sampler(read, context.clock(), &app);
        QObject::connect(view, &SelfieView::secondsLeftChanged, sampler,
                         [sampler, read] { sampler->announced(read()); });
        QObject::connect(view, &SelfieView::jobChanged, &app, [view, sampler, read] {
            if (view->job()) {
                say(QStringLiteral("capture %1").arg(view->job()->captureAtSec, 0, 'f', 3));
                sampler->announced(read());
            }
        });
        QObject::connect(view, &SelfieView::errorChanged, &app, [view] {
            if (view->hasError()) {
                say(QStringLiteral("error ") + view->errorText());
                QCoreApplication::exit(4);
            }
        });
        view->setCodeInput(args[3]);
        view->startSelfie();
        return app.exec();
    }

    if (role == QLatin1String("kiosk")) {
        context.tokens().save(TokenKind::robot, args[3]);
        auto* view = new RobotView(&screens);
        view->setContext(&context);
        auto read = [view]() -> std::optional<qint64> {
            if (!view->poll().job)
                return std::nullopt;
            return view->countdown()->secondsLeft();
        };
        auto* sampler = new Sampler(read, context.clock(), &app);
        QObject::connect(view->countdown(), &CaptureCountdown::secondsLeftChanged, sampler,
                         [sampler, read] { sampler->announced(read()); });
        bool codeSaid = false;
        std::optional<double> captureSaid;
        QObject::connect(view, &RobotView::pollChanged, &app, [view, sampler, read, codeSaid, captureSaid]() mutable {
            const RobotPollResult& poll = view->poll();
            if (!codeSaid && poll.selfieCode && !poll.selfieCode->isEmpty()) {
                say(QStringLiteral("code ") + *poll.selfieCode);
                codeSaid = true;
            }
            if (poll.job && captureSaid != poll.job->captureAtSec) {
                captureSaid = poll.job->captureAtSec;
                say(QStringLiteral("capture %1").arg(*captureSaid, 0, 'f', 3));
                sampler->announced(read());
            }
        });
        view->start();
        return app.exec();
    }
    std::fputs("role must be kiosk or phone\n", stderr);
    return 2;
}
