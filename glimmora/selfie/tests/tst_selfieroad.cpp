// The road of a selfie, end to end: a real zelvo-server, the robot kiosk's
// model with a stand-in camera, and the selfie model. The kiosk's code goes
// into the selfie, the job reaches the kiosk, both count down, the shutter
// is pressed at "Bitte lächeln!", the photo goes up, the selfie learns it is
// done, fetches the gallery token, and the photo is in that gallery. Without
// the shutter the selfie ends as missed.
//
// The app runs on a fake clock and the server on its test clock; the test
// moves both together, so nothing waits for a real countdown.

#include "CaptureCountdown.h"
#include "ClockSync.h"
#include "InstanceConfig.h"
#include "Records.h"
#include "RobotCamera.h"
#include "RobotView.h"
#include "SelfieView.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <optional>

using namespace glimmora;
using glimmora::testing::TestContext;
using glimmora::testing::ZelvoServerFixture;
using Phase = SelfieView::Phase;

namespace {

// The countdown below reads 2, 1, 0 from the job's arrival on.
constexpr int countdownSeconds = 4;
constexpr int missSeconds = 20;

} // namespace

class TestSelfieRoad : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ZelvoServerFixture> server_;
    // The stand's services, pointed at the real server.
    std::optional<TestContext> t;

    // The server's clock first, so that what the app's timers send now meets
    // the server's time of the same moment.
    void advance(int ms)
    {
        server_->advanceServerTime(ms);
        t->time().advance(ms);
    }

    // The kiosk shows a code: the one its last poll carried.
    QString kioskCode(RobotView& robot)
    {
        if (!QTest::qWaitFor([&] { return robot.hasSelfieCode(); }, 10000))
            return {};
        return robot.selfieCodeText();
    }

    // Types the kiosk's code and starts; true once the countdown runs.
    bool startSelfie(SelfieView& selfie, const QString& code)
    {
        selfie.setCodeInput(code);
        if (!selfie.canStart())
            return false;
        selfie.startSelfie();
        return QTest::qWaitFor([&] { return !selfie.busy(); }, 10000) && selfie.phase() == Phase::countdown;
    }

private slots:
    void init()
    {
        t.emplace(AppContext::Parts{}, QSize(1600, 1200));
        t->context().camera().startSession();
        QCoro::waitFor(t->context().camera().settled());
        server_ = std::make_unique<ZelvoServerFixture>();
        ZelvoServerFixture::Options options;
        options.countdownSeconds = countdownSeconds;
        options.extraConfig = QStringLiteral("miss_seconds = %1\n").arg(missSeconds);
        QVERIFY2(server_->start(options), qPrintable(server_->errorString()));
        t->context().instance().setBaseUrl(server_->baseUrl());
        t->context().tokens().save(TokenKind::robot, server_->robotToken());
    }

    void cleanup()
    {
        t.reset();
        server_.reset();
    }

    void photoReachesTheGallery()
    {
        RobotView robot;
        robot.setContext(&t->context());
        robot.start();
        const QString code = kioskCode(robot);
        QCOMPARE(code.size(), 6);
        QVERIFY(!robot.hasJob());

        SelfieView selfie;
        selfie.setContext(&t->context());
        selfie.complete();
        QVERIFY(startSelfie(selfie, code));
        QVERIFY(selfie.session() && selfie.session()->gate);
        QVERIFY(selfie.job());
        const SelfieJob job = *selfie.job();

        // A second on, the kiosk's next poll brings the job.
        advance(250);
        QCOMPARE(selfie.secondsLeft(), qint64(countdownSeconds - 1));
        advance(750);
        QVERIFY(QTest::qWaitFor([&] { return robot.hasJob(); }, 10000));
        QCOMPARE(robot.poll().job->job, job.job);
        QCOMPARE(robot.poll().job->visitorToken, job.visitorToken);
        QCOMPARE(robot.poll().job->captureAtSec, job.captureAtSec);

        // Both count down, number for number, to "Bitte lächeln!" (kept off
        // the whole seconds, where the two could be read either side).
        advance(250);
        QList<qint64> kioskShown{robot.countdown()->secondsLeft()};
        QList<qint64> phoneShown{selfie.secondsLeft()};
        while (!robot.countdown()->due()) {
            QVERIFY(kioskShown.size() < 10);
            advance(500);
            QCOMPARE(robot.countdown()->secondsLeft(), selfie.secondsLeft());
            if (kioskShown.last() != robot.countdown()->secondsLeft())
                kioskShown << robot.countdown()->secondsLeft();
            if (phoneShown.last() != selfie.secondsLeft())
                phoneShown << selfie.secondsLeft();
        }
        QCOMPARE(kioskShown, (QList<qint64>{2, 1, 0}));
        QCOMPARE(phoneShown, kioskShown);
        QCOMPARE(selfie.phase(), Phase::countdown);

        // The shutter: the photo goes up for the job.
        robot.captureAndUpload();
        QVERIFY(robot.busy());
        QVERIFY(QTest::qWaitFor([&] { return !robot.busy(); }, 20000));
        const QRegularExpressionMatch uploaded =
            QRegularExpression(QStringLiteral("^Foto übermittelt \\(ID (\\d+)\\)\\.$")).match(robot.toastText());
        QVERIFY2(uploaded.hasMatch(), qPrintable(robot.toastText()));
        const qint64 photoId = uploaded.captured(1).toLongLong();
        QVERIFY(photoId > 0);
        // Seen once its check has passed; selfie_status says pending until then.
        QVERIFY(server_->waitForPhoto(photoId));

        // The selfie's next status poll learns it, then fetches the gallery.
        advance(1000);
        QVERIFY(QTest::qWaitFor([&] { return selfie.phase() == Phase::done; }, 10000));
        QVERIFY(!selfie.missed());
        QCOMPARE(selfie.status()->state, SelfieJobStatus::State::done);
        QCOMPARE(selfie.status()->photoId, std::optional<qint64>(photoId));
        QVERIFY(selfie.galleryToken());
        QCOMPARE(*selfie.galleryToken(), server_->currentGalleryToken());

        // "Zur aktuellen Galerie": the token is kept, and the photo is there.
        selfie.rememberGalleryToken();
        QCOMPARE(t->context().tokens().load(TokenKind::gallery), selfie.galleryToken());
        const QJsonObject gallery = QCoro::waitFor(t->context().client().get(
            QStringLiteral("gallery_status"), {{QStringLiteral("token"), *selfie.galleryToken()}}));
        const GalleryStatus status = GalleryStatus::read(gallery);
        QCOMPARE(status.state, GalleryState::current);
        QVERIFY2(status.photoIds.contains(photoId), qPrintable(QString::fromUtf8(QJsonDocument(gallery).toJson())));
    }

    void nobodyPressesTheShutter()
    {
        RobotView robot;
        robot.setContext(&t->context());
        robot.start();
        const QString code = kioskCode(robot);
        QCOMPARE(code.size(), 6);
        SelfieView selfie;
        selfie.setContext(&t->context());
        selfie.complete();
        QVERIFY(startSelfie(selfie, code));
        advance(1000);
        QVERIFY(QTest::qWaitFor([&] { return robot.hasJob(); }, 10000));

        // Past the capture the phone asks every second and hears "pending"
        // until the backend gives the job up.
        for (int s = 1; s < countdownSeconds + missSeconds - 1; ++s)
            advance(1000);
        QVERIFY(QTest::qWaitFor([&] { return selfie.hasStatus(); }, 10000));
        QCOMPARE(selfie.status()->state, SelfieJobStatus::State::pending);
        QCOMPARE(selfie.phase(), Phase::countdown);
        QCOMPARE(selfie.secondsLeft(), qint64(0));

        advance(2000); // past capture_at + 20 s
        QVERIFY(QTest::qWaitFor([&] { return selfie.phase() == Phase::done; }, 10000));
        QVERIFY(selfie.missed());
        QVERIFY(!selfie.galleryToken());

        // "Nochmal versuchen" starts over with the kiosk's fresh code.
        selfie.resetSelfie();
        QCOMPARE(selfie.phase(), Phase::code);
        QCOMPARE(selfie.codeInput(), QString());
    }
};

QTEST_MAIN(TestSelfieRoad)
#include "tst_selfieroad.moc"
