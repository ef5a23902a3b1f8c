// Kiosk and phone count down together: a real zelvo-server, the robot
// kiosk's model and the selfie model each in a process of its own (each with
// its own clock estimate), each reaching the server over its own slow,
// jittery link. Both sample the number they show every 10 ms; the test
// compares their flips with each other and with the server's own clock.
//
// Real time on purpose: this measures real network timing. One countdown of
// a few seconds per run; GLIMMORA_SYNC_RUNS=20 repeats it and prints the
// median and worst of every figure.

#include "DelayProxy.h"
#include "ZelvoServerFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <vector>

using glimmora::testing::DelayProxy;
using glimmora::testing::ZelvoServerFixture;

namespace {

constexpr int countdownSeconds = 5;
constexpr double limitMs = 100.0;

double wallMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// What one probe reported.
struct Side {
    std::optional<QString> code;
    std::optional<double> captureAtSec;
    std::optional<double> clockRttMs;     // the exchange its clock estimate rests on
    std::map<qint64, double> sampleFlips; // number -> wall ms of the first sample showing it
    std::map<qint64, double> signalFlips; // number -> wall ms the model announced it
    bool done = false;
    QStringList lines;
};

void parseLine(Side& side, const QString& line)
{
    side.lines << line;
    const QStringList parts = line.split(QLatin1Char(' '));
    const QString& kind = parts.value(0);
    if (kind == QLatin1String("code"))
        side.code = parts.value(1);
    else if (kind == QLatin1String("capture"))
        side.captureAtSec = parts.value(1).toDouble();
    else if (kind == QLatin1String("sample-flip"))
        side.sampleFlips[parts.value(1).toLongLong()] = parts.value(2).toDouble();
    else if (kind == QLatin1String("signal-flip"))
        side.signalFlips[parts.value(1).toLongLong()] = parts.value(2).toDouble();
    else if (kind == QLatin1String("rtt"))
        side.clockRttMs = parts.value(1).toDouble();
    else if (kind == QLatin1String("done"))
        side.done = true;
}

// Reads the probe's lines until the predicate holds or the deadline passes.
bool readUntil(QProcess& process, Side& side, const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        while (process.canReadLine())
            parseLine(side, QString::fromUtf8(process.readLine()).trimmed());
        if (pred())
            return true;
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 200))));
    }
    return true;
}

// The server's clock minus the wall clock here, from the fastest of a few
// direct exchanges (loopback, well under a millisecond).
std::optional<double> serverMinusWallMs(const QString& baseUrl)
{
    QNetworkAccessManager network;
    std::optional<double> best;
    double bestRtt = 1e9;
    for (int i = 0; i < 15; ++i) {
        QEventLoop loop;
        const double sent = wallMs();
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(baseUrl + QStringLiteral("api.php?action=health"))));
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        const double received = wallMs();
        const QJsonObject o = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        if (!o.value(QStringLiteral("now_ms")).isDouble())
            continue;
        const double rtt = received - sent;
        if (rtt < bestRtt) {
            bestRtt = rtt;
            best = o.value(QStringLiteral("now_ms")).toDouble() - (sent + received) / 2;
        }
    }
    return best;
}

// zelvo-server on the stand's folder with its own wall clock.
class RealClockServer {
public:
    explicit RealClockServer(QString dataDir) : dataDir_(std::move(dataDir)) {}
    ~RealClockServer()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    bool start()
    {
        process_.setStandardErrorFile(dataDir_ + QStringLiteral("/real-clock-server.log"));
        process_.start(QStringLiteral(ZELVO_SERVER_BIN),
                       {QStringLiteral("serve"), QStringLiteral("--data"), dataDir_, QStringLiteral("--listen"),
                        QStringLiteral("127.0.0.1:0")});
        if (!process_.waitForStarted(5000))
            return false;
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
        }
        const QByteArray prefix = "listening on ";
        const qsizetype at = out.indexOf(prefix);
        if (at < 0) {
            qWarning() << "zelvo-server said:" << out;
            return false;
        }
        const QUrl origin(QString::fromUtf8(out.mid(at + prefix.size()).trimmed()));
        port_ = origin.port();
        return port_ > 0;
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/zelvo/").arg(port_); }

private:
    QString dataDir_;
    QProcess process_;
    int port_ = 0;
};

struct RunFigures {
    double kioskPhoneMs = 0; // largest |kiosk flip − phone flip|
    double kioskTrueMs = 0;  // largest |kiosk flip − server's true flip|
    double phoneTrueMs = 0;
    double kioskPhoneSignalMs = 0; // the same from the models' change signals
    double kioskTrueSignalMs = 0;
    double phoneTrueSignalMs = 0;
    int commonFlips = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

class TestSelfieSync : public QObject {
    Q_OBJECT

private:
    QString probePath_;

    bool runOnce(int run, RunFigures& figures)
    {
        // The fixture sets the stand up; it then serves on the real clock,
        // since this test is about real time.
        ZelvoServerFixture stand;
        ZelvoServerFixture::Options options;
        options.countdownSeconds = countdownSeconds;
        if (!stand.start(options)) {
            qWarning() << "zelvo-server did not start:" << stand.errorString();
            return false;
        }
        stand.stop();
        RealClockServer server(stand.dataDir());
        if (!server.start())
            return false;
        const QUrl base(server.baseUrl());
        const std::optional<double> serverOffset = serverMinusWallMs(server.baseUrl());
        if (!serverOffset) {
            qWarning() << "no now_ms from the server";
            return false;
        }

        // Two different links: the kiosk on a fair line (20–100 ms round
        // trips), the phone on a poor one (100–200 ms), each jittered per
        // chunk and direction.
        DelayProxy kioskLink(QHostAddress::LocalHost, quint16(base.port()), {10, 40, std::uint32_t(1000 + run)});
        DelayProxy phoneLink(QHostAddress::LocalHost, quint16(base.port()), {50, 50, std::uint32_t(2000 + run)});
        if (!kioskLink.start() || !phoneLink.start())
            return false;
        auto via = [&base](quint16 port) {
            QUrl u = base;
            u.setPort(port);
            return u.toString();
        };

        Side kiosk;
        Side phone;
        QProcess kioskProcess;
        kioskProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        kioskProcess.start(probePath_, {QStringLiteral("kiosk"), via(kioskLink.port()), stand.robotToken()});
        if (!readUntil(
                kioskProcess, kiosk, [&] { return kiosk.code.has_value(); }, 10000)) {
            qWarning() << "kiosk never showed a code:" << kiosk.lines;
            return false;
        }
        QProcess phoneProcess;
        phoneProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        phoneProcess.start(probePath_, {QStringLiteral("phone"), via(phoneLink.port()), *kiosk.code});

        const bool phoneDone = readUntil(
            phoneProcess, phone, [&] { return phone.done; }, 20000);
        const bool kioskDone = readUntil(
            kioskProcess, kiosk, [&] { return kiosk.done; }, 20000);
        kioskProcess.kill();
        phoneProcess.kill();
        kioskProcess.waitForFinished(2000);
        phoneProcess.waitForFinished(2000);
        if (!phoneDone || !kioskDone || !phone.captureAtSec || !kiosk.captureAtSec) {
            qWarning() << "kiosk:" << kiosk.lines << "phone:" << phone.lines;
            return false;
        }
        if (*phone.captureAtSec != *kiosk.captureAtSec) {
            qWarning() << "different jobs" << *phone.captureAtSec << *kiosk.captureAtSec;
            return false;
        }

        // The number shows n from (capture − n − 1 s) on, by the server's clock.
        const double captureWallMs = *phone.captureAtSec * 1000.0 - *serverOffset;
        auto trueFlip = [captureWallMs](qint64 n) { return captureWallMs - double(n + 1) * 1000.0; };
        QStringList rows;
        for (const auto& [n, kioskAt] : kiosk.sampleFlips) {
            const auto p = phone.sampleFlips.find(n);
            figures.kioskTrueMs = std::max(figures.kioskTrueMs, std::abs(kioskAt - trueFlip(n)));
            if (p == phone.sampleFlips.end())
                continue;
            ++figures.commonFlips;
            figures.kioskPhoneMs = std::max(figures.kioskPhoneMs, std::abs(kioskAt - p->second));
            rows << QStringLiteral("%1: kiosk %2 ms, phone %3 ms")
                        .arg(n)
                        .arg(kioskAt - trueFlip(n), 0, 'f', 1)
                        .arg(p->second - trueFlip(n), 0, 'f', 1);
        }
        for (const auto& [n, at] : phone.sampleFlips)
            figures.phoneTrueMs = std::max(figures.phoneTrueMs, std::abs(at - trueFlip(n)));
        for (const auto& [n, kioskAt] : kiosk.signalFlips) {
            figures.kioskTrueSignalMs = std::max(figures.kioskTrueSignalMs, std::abs(kioskAt - trueFlip(n)));
            const auto p = phone.signalFlips.find(n);
            if (p != phone.signalFlips.end())
                figures.kioskPhoneSignalMs = std::max(figures.kioskPhoneSignalMs, std::abs(kioskAt - p->second));
        }
        for (const auto& [n, at] : phone.signalFlips)
            figures.phoneTrueSignalMs = std::max(figures.phoneTrueSignalMs, std::abs(at - trueFlip(n)));

        qInfo().noquote() << QStringLiteral(
                                 "run %1: flips seen by both %2; kiosk vs phone %3 ms, kiosk vs server %4 ms, "
                                 "phone vs server %5 ms (from the models' signals: %6 / %7 / %8 ms); "
                                 "clock estimates from round trips of %9 ms (kiosk) and %10 ms (phone); "
                                 "flip offsets from the server's second [%11]")
                                 .arg(run + 1)
                                 .arg(figures.commonFlips)
                                 .arg(figures.kioskPhoneMs, 0, 'f', 1)
                                 .arg(figures.kioskTrueMs, 0, 'f', 1)
                                 .arg(figures.phoneTrueMs, 0, 'f', 1)
                                 .arg(figures.kioskPhoneSignalMs, 0, 'f', 1)
                                 .arg(figures.kioskTrueSignalMs, 0, 'f', 1)
                                 .arg(figures.phoneTrueSignalMs, 0, 'f', 1)
                                 .arg(kiosk.clockRttMs.value_or(-1), 0, 'f', 1)
                                 .arg(phone.clockRttMs.value_or(-1), 0, 'f', 1)
                                 .arg(rows.join(QStringLiteral("; ")));
        return figures.commonFlips >= 2;
    }

private slots:
    void initTestCase()
    {
        probePath_ = QCoreApplication::applicationDirPath() + QStringLiteral("/selfie_sync_probe");
        QVERIFY(QFile::exists(probePath_));
    }

    void flipsAgree()
    {
        const int runs = std::max(1, qEnvironmentVariableIntValue("GLIMMORA_SYNC_RUNS"));
        std::vector<double> kioskPhone, kioskTrue, phoneTrue;
        for (int run = 0; run < runs; ++run) {
            RunFigures f;
            QVERIFY2(runOnce(run, f), "the run did not see both countdowns through");
            kioskPhone.push_back(f.kioskPhoneMs);
            kioskTrue.push_back(f.kioskTrueMs);
            phoneTrue.push_back(f.phoneTrueMs);
            QVERIFY2(f.kioskPhoneMs < limitMs, "kiosk and phone flip too far apart");
            QVERIFY2(f.kioskTrueMs < limitMs, "the kiosk flips too far from the server's second");
            QVERIFY2(f.phoneTrueMs < limitMs, "the phone flips too far from the server's second");
        }
        auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        qInfo().noquote() << QStringLiteral("over %1 runs, median / worst: kiosk vs phone %2 / %3 ms, "
                                            "kiosk vs server %4 / %5 ms, phone vs server %6 / %7 ms")
                                 .arg(runs)
                                 .arg(median(kioskPhone), 0, 'f', 1)
                                 .arg(worst(kioskPhone), 0, 'f', 1)
                                 .arg(median(kioskTrue), 0, 'f', 1)
                                 .arg(worst(kioskTrue), 0, 'f', 1)
                                 .arg(median(phoneTrue), 0, 'f', 1)
                                 .arg(worst(phoneTrue), 0, 'f', 1);
    }
};

QTEST_GUILESS_MAIN(TestSelfieSync)
#include "tst_selfiesync.moc"
