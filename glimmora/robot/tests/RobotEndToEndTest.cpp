// The kiosk against a real zelvo-server: token check, poll, a visitor's
// selfie job, the countdown, the shutter, the upload, and the job done on the
// server with the photo in the round.
#include "ApiError.h"
#include "CaptureCountdown.h"
#include "InstanceConfig.h"
#include "RobotCamera.h"
#include "RobotSetupView.h"
#include "RobotTestHelpers.h"
#include "RobotView.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include "Endpoints.h"
#include "Records.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

#include <optional>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

// A visitor's phone, as far as this test needs one: the client's GET.
QCoro::Task<QJsonObject> visitorGet(ZelvoClient& client, QString action, QueryFields fields)
{
    try {
        co_return co_await client.get(std::move(action), std::move(fields));
    } catch (const RequestError& e) {
        co_return QJsonObject{{"test_error", e.description()}};
    }
}

QJsonObject visitor(TestContext& t, const char* action, QueryFields fields = {})
{
    return QCoro::waitFor(visitorGet(t.context().client(), QString::fromLatin1(action), std::move(fields)));
}

} // namespace

class RobotEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void rejectedTokenShowsTheServersText();
    void tokenAddedInTheWebConsoleStartsTheKiosk();
    void selfieFromCodeToPhotoInTheRound();
    void automaticShutterTakesTheSelfieWithNobodyPressing();

private:
    std::unique_ptr<ZelvoServerFixture> server_;
    // The stand's services, pointed at the real server.
    std::optional<TestContext> t;
};

void RobotEndToEndTest::init()
{
    server_ = std::make_unique<ZelvoServerFixture>();
    ZelvoServerFixture::Options options;
    options.countdownSeconds = 3;
    QVERIFY2(server_->start(options), qPrintable(server_->errorString()));
    t.emplace(AppContext::Parts{}, QSize(1200, 900));
    t->context().instance().setBaseUrl(server_->baseUrl());
}

void RobotEndToEndTest::cleanup()
{
    t.reset();
    server_.reset();
}

void RobotEndToEndTest::rejectedTokenShowsTheServersText()
{
    RobotSetupView setup;
    setup.setContext(&t->context());
    setup.complete();
    setup.setTokenInput(QStringLiteral("not-a-robot-token"));
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY(setup.checkError().startsWith(QStringLiteral("Token ungültig: ")));
    QVERIFY(setup.checkError().size() > QStringLiteral("Token ungültig: ").size());
    QVERIFY(!setup.active());
    QVERIFY(!t->context().tokens().load(TokenKind::robot));
}

void RobotEndToEndTest::tokenAddedInTheWebConsoleStartsTheKiosk()
{
    // The staff add the kiosk in the web console and type the token it shows.
    const QString token = server_->consoleAddDevice(QStringLiteral("robot"), QStringLiteral("Fotoautomat Eingang"));
    QVERIFY(!token.isEmpty());
    QVERIFY(token != server_->robotToken());

    RobotSetupView setup;
    setup.setContext(&t->context());
    setup.complete();
    setup.setTokenInput(token);
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY2(setup.showsKiosk(), qPrintable(setup.checkError()));
    QCOMPARE(t->context().tokens().load(TokenKind::robot), std::optional<QString>(token));

    RobotView kiosk;
    kiosk.setContext(&t->context());
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasSelfieCode());
    QCOMPARE(kiosk.name(), QStringLiteral("Fotoautomat Eingang"));
}

void RobotEndToEndTest::selfieFromCodeToPhotoInTheRound()
{
    // The operator types the token the admin created, with a stray space.
    RobotSetupView setup;
    setup.setContext(&t->context());
    setup.complete();
    setup.setTokenInput(server_->robotToken() + QStringLiteral(" "));
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY2(setup.showsKiosk(), qPrintable(setup.checkError()));
    QCOMPARE(setup.kioskToken(), server_->robotToken());

    startCamera(*t);

    RobotView kiosk;
    kiosk.setContext(&t->context());
    QCOMPARE(kiosk.token(), server_->robotToken());
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasSelfieCode());
    QVERIFY(!kiosk.hasJob());
    const QString code = kiosk.selfieCodeText();

    // The visitor types the code on their phone and starts.
    const QJsonObject session = visitor(*t, Endpoints::selfieBegin, {{"code", code}});
    QVERIFY2(!session.contains("test_error"), qPrintable(session.value("test_error").toString()));
    const SelfieSession s = SelfieSession::read(session);
    QVERIFY(s.gate);
    const SelfieJob started = SelfieJob::read(visitor(*t, Endpoints::selfieStart, {{"session", s.session}}));
    QVERIFY(!started.job.isEmpty());

    // The kiosk's next poll announces it: 3 s on the server's clock.
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasJob());
    QCOMPARE(kiosk.poll().job->job, started.job);
    QCOMPARE(kiosk.countdown()->secondsLeft(), 3);

    // Time runs on at the stand and on the server alike.
    for (int left : {2, 1}) {
        server_->advanceServerTime(1000);
        t->time().advance(1000);
        QCOMPARE(kiosk.countdown()->secondsLeft(), left);
    }
    server_->advanceServerTime(1000);
    t->time().advance(1000);
    QVERIFY(kiosk.countdown()->due()); // "Bitte lächeln!"
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasJob());

    // The shutter.
    QCoro::waitFor(kiosk.captureAndUploadTask());
    const QString toast = kiosk.toastText();
    QVERIFY2(toast.startsWith(QStringLiteral("Foto übermittelt (ID ")), qPrintable(toast));
    const qint64 photoId = toast.mid(21).chopped(2).toLongLong();
    QVERIFY2(photoId > 0, qPrintable(toast));
    // Seen once its check has passed; selfie_status says pending until then.
    QVERIFY(server_->waitForPhoto(photoId));

    // The visitor's phone learns the outcome.
    const SelfieJobStatus status = SelfieJobStatus::read(
        visitor(*t, Endpoints::selfieStatus, {{"job", started.job}, {"visitor_token", started.visitorToken}}));
    QCOMPARE(status.state, SelfieJobStatus::State::done);
    QCOMPARE(status.photoId, std::optional<qint64>(photoId));

    // And the photo is in the current round.
    const GalleryStatus round =
        GalleryStatus::read(visitor(*t, Endpoints::galleryStatus, {{"token", server_->currentGalleryToken()}}));
    QVERIFY(round.photoIds.contains(photoId));

    // The kiosk stops showing the job once the server no longer announces it.
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(!kiosk.hasJob());
}

void RobotEndToEndTest::automaticShutterTakesTheSelfieWithNobodyPressing()
{
    // The demo stand's robot, as it comes: the shutter set to automatic.
    ZelvoServerFixture::Options options;
    options.countdownSeconds = 3;
    options.robotShutter = QStringLiteral("auto");
    QVERIFY2(server_->start(options), qPrintable(server_->errorString()));
    t->context().instance().setBaseUrl(server_->baseUrl());
    t->context().tokens().save(TokenKind::robot, server_->robotToken());
    startCamera(*t);

    RobotView kiosk;
    kiosk.setContext(&t->context());
    kiosk.complete();
    QTRY_VERIFY_WITH_TIMEOUT(kiosk.hasSelfieCode(), 10000);
    QVERIFY(kiosk.autoShutter());

    const SelfieSession s =
        SelfieSession::read(visitor(*t, Endpoints::selfieBegin, {{"code", kiosk.selfieCodeText()}}));
    QVERIFY(s.gate);
    const SelfieJob started = SelfieJob::read(visitor(*t, Endpoints::selfieStart, {{"session", s.session}}));
    QVERIFY(!started.job.isEmpty());

    // Nobody touches the kiosk: only time passes, polls run on their timer.
    for (int second = 0; second < 4; ++second) {
        server_->advanceServerTime(1000);
        t->time().advance(1000);
        QTest::qWait(50);
    }
    QTRY_VERIFY_WITH_TIMEOUT(kiosk.toastText().startsWith(QStringLiteral("Foto übermittelt (ID ")), 15000);

    const SelfieJobStatus status = SelfieJobStatus::read(
        visitor(*t, Endpoints::selfieStatus, {{"job", started.job}, {"visitor_token", started.visitorToken}}));
    QCOMPARE(status.state, SelfieJobStatus::State::done);
    QVERIFY(status.photoId);
    const GalleryStatus round =
        GalleryStatus::read(visitor(*t, Endpoints::galleryStatus, {{"token", server_->currentGalleryToken()}}));
    QCOMPARE(round.photoIds, QList<qint64>{*status.photoId});

    // One photo for the job: later polls of the same job take no more.
    // Counted once three of them have been answered.
    QSignalSpy polled(&kiosk, &RobotView::pollChanged);
    for (int second = 0; second < 3; ++second) {
        t->time().advance(1000);
        QTRY_VERIFY(polled.count() > second);
    }
    QTRY_VERIFY(!kiosk.busy());
    const GalleryStatus after =
        GalleryStatus::read(visitor(*t, Endpoints::galleryStatus, {{"token", server_->currentGalleryToken()}}));
    QCOMPARE(after.photoIds.size(), 1);
}

QTEST_GUILESS_MAIN(RobotEndToEndTest)
#include "RobotEndToEndTest.moc"
