// The kiosk against a real zelvo-server: token check, poll, a visitor's
// selfie job, the countdown, the shutter, the upload, and the job done on the
// server with the photo in the round.
#include "ApiError.h"
#include "CaptureCountdown.h"
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "RobotCamera.h"
#include "RobotSetupView.h"
#include "RobotView.h"
#include "StandInCameraBackend.h"
#include "TokenStore.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include "Endpoints.h"
#include "Records.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QTest>

#include <QCoroTask>
#include "AppContext.h"

#include <QTemporaryDir>

namespace {
// The app's services for the running test, on its fake time, with an outbox
// folder of its own: a photo left waiting never reaches a later test's
// server or a later run.
std::unique_ptr<QTemporaryDir> outboxDir;
std::unique_ptr<glimmora::AppContext> perTest;

glimmora::AppContext& appContext()
{
    return *perTest;
}

void beginContext()
{
    outboxDir = std::make_unique<QTemporaryDir>();
    glimmora::AppContext::Parts parts;
    parts.outboxFolder = outboxDir->filePath(QStringLiteral("outbox"));
    perTest = std::make_unique<glimmora::AppContext>(std::move(parts));
}

void endContext()
{
    perTest.reset();
    outboxDir.reset();
}
} // namespace

using namespace glimmora;
using namespace glimmora::testing;

namespace {

// A visitor's phone, as far as this test needs one: the client's GET.
QCoro::Task<QJsonObject> visitorGet(QString action, QueryFields fields)
{
    try {
        co_return co_await ZelvoClient::shared().get(std::move(action), std::move(fields));
    } catch (const RequestError& e) {
        co_return QJsonObject{{"test_error", e.description()}};
    }
}

QJsonObject visitor(const char* action, QueryFields fields = {})
{
    return QCoro::waitFor(visitorGet(QString::fromLatin1(action), std::move(fields)));
}

} // namespace

class RobotEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rejectedTokenShowsTheServersText();
    void selfieFromCodeToPhotoInTheRound();

private:
    std::unique_ptr<ZelvoServerFixture> server_;
    std::unique_ptr<FakeTimeSource> time_;
    std::unique_ptr<FakeTimeSource::Scope> scope_;
};

void RobotEndToEndTest::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    TokenStore::useBackendForShared(makeMemoryBackend());
    ZelvoClient::shared().setTimeoutMs(10000);
}

void RobotEndToEndTest::init()
{
    server_ = std::make_unique<ZelvoServerFixture>();
    ZelvoServerFixture::Options options;
    options.countdownSeconds = 3;
    QVERIFY2(server_->start(options), qPrintable(server_->errorString()));
    InstanceConfig::shared().setBaseUrl(server_->baseUrl());
    time_ = std::make_unique<FakeTimeSource>();
    scope_ = std::make_unique<FakeTimeSource::Scope>(*time_);
    ClockSync::shared().reset();
    beginContext();
}

void RobotEndToEndTest::cleanup()
{
    endContext();
    TokenStore::shared().clearAll();
    scope_.reset();
    time_.reset();
    server_.reset();
}

void RobotEndToEndTest::rejectedTokenShowsTheServersText()
{
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    setup.setTokenInput(QStringLiteral("not-a-robot-token"));
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY(setup.checkErrorText().startsWith(QStringLiteral("Token ungültig: ")));
    QVERIFY(setup.checkErrorText().size() > QStringLiteral("Token ungültig: ").size());
    QVERIFY(!setup.active());
    QVERIFY(!TokenStore::shared().load(TokenKind::robot));
}

void RobotEndToEndTest::selfieFromCodeToPhotoInTheRound()
{
    // The operator types the token the admin created, with a stray space.
    RobotSetupView setup;
    setup.setContext(&appContext());
    setup.complete();
    setup.setTokenInput(server_->robotToken() + QStringLiteral(" "));
    QCoro::waitFor(setup.startRobotTask());
    QVERIFY2(setup.showsKiosk(), qPrintable(setup.checkErrorText()));
    QCOMPARE(setup.kioskToken(), server_->robotToken());

    auto standInBackend = std::make_unique<StandInCameraBackend>(QSize(1200, 900));
    RobotCamera camera(std::move(standInBackend));
    RobotCamera::setShared(&camera);
    camera.startSession();
    QCoro::waitFor(camera.settled());

    RobotView kiosk;
    kiosk.setContext(&appContext());
    QCOMPARE(kiosk.token(), server_->robotToken());
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasSelfieCode());
    QVERIFY(!kiosk.hasJob());
    const QString code = kiosk.selfieCodeText();

    // The visitor types the code on their phone and starts.
    const QJsonObject session = visitor(Endpoints::selfieBegin, {{"code", code}});
    QVERIFY2(!session.contains("test_error"), qPrintable(session.value("test_error").toString()));
    const SelfieSession s = SelfieSession::read(session);
    QVERIFY(s.gate);
    const SelfieJob started = SelfieJob::read(visitor(Endpoints::selfieStart, {{"session", s.session}}));
    QVERIFY(!started.job.isEmpty());

    // The kiosk's next poll announces it: 3 s on the server's clock.
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasJob());
    QCOMPARE(kiosk.poll().job->job, started.job);
    QCOMPARE(kiosk.countdown()->secondsLeft(), 3);

    // Time runs on at the stand and on the server alike.
    for (int left : {2, 1}) {
        server_->advanceServerTime(1000);
        time_->advance(1000);
        QCOMPARE(kiosk.countdown()->secondsLeft(), left);
    }
    server_->advanceServerTime(1000);
    time_->advance(1000);
    QVERIFY(kiosk.countdown()->due()); // "Bitte lächeln!"
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(kiosk.hasJob());

    // The shutter.
    QCoro::waitFor(kiosk.captureAndUploadTask());
    const QString toast = kiosk.toastText();
    QVERIFY2(toast.startsWith(QStringLiteral("Foto übermittelt (ID ")), qPrintable(toast));
    const qint64 photoId = toast.mid(21).chopped(2).toLongLong();
    QVERIFY2(photoId > 0, qPrintable(toast));

    // The visitor's phone learns the outcome.
    const SelfieJobStatus status = SelfieJobStatus::read(
        visitor(Endpoints::selfieStatus, {{"job", started.job}, {"visitor_token", started.visitorToken}}));
    QCOMPARE(status.state, SelfieJobStatus::State::done);
    QCOMPARE(status.photoId, std::optional<qint64>(photoId));

    // And the photo is in the current round.
    const GalleryStatus round = GalleryStatus::read(
        visitor(Endpoints::galleryStatus, {{"token", server_->currentGalleryToken()}}));
    QVERIFY(round.photoIds.contains(photoId));

    // The kiosk stops showing the job once the server no longer announces it.
    QCoro::waitFor(kiosk.pollRobotTask());
    QVERIFY(!kiosk.hasJob());
    RobotCamera::setShared(nullptr);
}

QTEST_GUILESS_MAIN(RobotEndToEndTest)
#include "RobotEndToEndTest.moc"
