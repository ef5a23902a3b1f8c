// The kiosk's model: poll loop, shutter, upload and toasts, with the
// stand-in camera against the scriptable server.
#include "RobotTestHelpers.h"
#include "RobotView.h"

#include "Endpoints.h"
#include "UploadOutbox.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QString robotToken = QStringLiteral("r0b0t-t0ken");

QJsonObject jobObject(double inSeconds, const QString& id = QStringLiteral("job-7"))
{
    return QJsonObject{{"job", id},
                       {"visitor_token", "visitor-abc"},
                       {"capture_at", TestContext::serverNowMs / 1000.0 + inSeconds},
                       {"countdown", 10}};
}

} // namespace

class RobotViewTest : public QObject {
    Q_OBJECT
private slots:
    void tokenComesFromTheStore();
    void pollShowsNameCodeAndJob();
    void emptyAnswerShowsAnEmptyCard();
    void failedPollKeepsTheLastAnswer();
    void pollsOnceWhenShownThenEverySecond();
    void countdownShowsTheWholeSeconds_data();
    void countdownShowsTheWholeSeconds();
    void manualPhotoWithoutJob();
    void photoForTheJob_data();
    void photoForTheJob();
    void cropAndZoomCutThePhoto();
    void failureToasts_data();
    void failureToasts();
    void cameraNotReady();
    void photoThatCannotBeEncoded();
    void aFailingMetadataRemovalUploadsNothing();
    void busyWhileARunIsInProgress();
    void jobAnnouncedWhileTheCameraWorksIsAttached();
    void jobWithdrawnBeforeThePhotoArrivesGoesManual();
    void closedWhileRequestsAreInFlight();
    void closedWhileTheCameraWorks();
};

void RobotViewTest::tokenComesFromTheStore()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    t.context().tokens().save(TokenKind::robot, robotToken);
    RobotView view;
    view.setContext(&t.context());
    QCOMPARE(view.token(), robotToken);
    // Fixed for the screen's life once it is shown.
    t.server().on(Endpoints::robotPoll, TestContext::answer({}));
    view.start();
    view.setToken(QStringLiteral("other"));
    QCOMPARE(view.token(), robotToken);
    QTRY_COMPARE(t.server().count(Endpoints::robotPoll), 1);
    QCOMPARE(t.server().requestsFor(Endpoints::robotPoll).first().header("x-device-token"), robotToken.toUtf8());
}

void RobotViewTest::pollShowsNameCodeAndJob()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    t.server().on(Endpoints::robotPoll,
                  TestContext::answer({{"name", "Stand Nord"},
                                       {"selfie_code", QJsonObject{{"code", 482913}}},
                                       {"crop", QJsonObject{{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.25}}},
                                       {"zoom", 1.5},
                                       {"job", jobObject(10.4)}}));
    RobotView view;
    view.setContext(&t.context());
    view.setToken(robotToken);
    QSignalSpy changed(&view, &RobotView::pollChanged);
    QCoro::waitFor(view.pollRobotTask());

    QCOMPARE(changed.count(), 1);
    QCOMPARE(view.name(), QStringLiteral("Stand Nord"));
    QVERIFY(view.hasSelfieCode());
    QCOMPARE(view.selfieCodeText(), QStringLiteral("482913"));
    QVERIFY(view.hasJob());
    QCOMPARE(view.poll().zoom, 1.5);
    QCOMPARE(view.poll().crop, (CropRect{0.1, 0.2, 0.5, 0.25}));
    // The answer set the clock: 10.4 s ahead shows 10.
    QCOMPARE(view.countdown()->secondsLeft(), 10);

    const RecordedRequest request = t.server().requestsFor(Endpoints::robotPoll).first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("x-device-token"), robotToken.toUtf8());
    QCOMPARE(request.query.queryItems().size(), 1); // action only
}

void RobotViewTest::emptyAnswerShowsAnEmptyCard()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"selfie_code", ""}}));
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.pollRobotTask());
    QCOMPARE(view.name(), QString());
    QVERIFY(!view.hasSelfieCode()); // "" is not shown
    QVERIFY(!view.hasJob());
    QVERIFY(!view.countdown()->active());
}

void RobotViewTest::failedPollKeepsTheLastAnswer()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    t.server().once(Endpoints::robotPoll,
                    TestContext::answer({{"name", "Stand Nord"}, {"selfie_code", "123456"}, {"job", jobObject(30)}}));
    t.server().once(Endpoints::robotPoll, TestContext::answer({{"error", "Wartung"}}, 503));
    t.server().once(Endpoints::robotPoll, ScriptedResponse::raw(502, "<html>Bad Gateway</html>"));
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"name", "Stand Süd"}}));
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.pollRobotTask());
    QSignalSpy changed(&view, &RobotView::pollChanged);
    QCoro::waitFor(view.pollRobotTask());
    QCoro::waitFor(view.pollRobotTask());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(view.name(), QStringLiteral("Stand Nord"));
    QCOMPARE(view.selfieCodeText(), QStringLiteral("123456"));
    QVERIFY(view.hasJob());
    // It recovers by itself with the next good answer.
    QCoro::waitFor(view.pollRobotTask());
    QCOMPARE(view.name(), QStringLiteral("Stand Süd"));
    QVERIFY(!view.hasJob());
}

void RobotViewTest::pollsOnceWhenShownThenEverySecond()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"name", "Stand"}}));
    {
        RobotView view;
        view.setContext(&t.context());
        view.start();
        QTRY_COMPARE(t.server().count(Endpoints::robotPoll), 1);
        t.time().advance(999);
        QCOMPARE(t.server().count(Endpoints::robotPoll), 1);
        t.time().advance(1);
        QTRY_COMPARE(t.server().count(Endpoints::robotPoll), 2);
        t.time().advance(3000);
        QTRY_COMPARE(t.server().count(Endpoints::robotPoll), 5);
        // No in-flight guard: held answers do not stop the ticks.
        t.server().on(Endpoints::robotPoll, [] {
            auto r = TestContext::answer({});
            r.hold = true;
            return r;
        }());
        t.time().advance(2000);
        QTRY_COMPARE(t.server().heldCount(), 2);
    }
    // The timer ended with the screen.
    QCOMPARE(t.time().activeTickers(), 0);
    t.server().releaseHeld();
}

void RobotViewTest::countdownShowsTheWholeSeconds_data()
{
    QTest::addColumn<double>("ahead");
    QTest::addColumn<qint64>("shown");
    QTest::addColumn<bool>("smile");
    QTest::newRow("10.4 s ahead") << 10.4 << qint64(10) << false;
    QTest::newRow("1.0 s ahead") << 1.0 << qint64(1) << false;
    QTest::newRow("0.9 s ahead") << 0.9 << qint64(0) << true;
    QTest::newRow("passed") << -2.5 << qint64(0) << true;
    QTest::newRow("absurdly far") << 1e300 << std::numeric_limits<qint64>::max() << false;
}

void RobotViewTest::countdownShowsTheWholeSeconds()
{
    QFETCH(double, ahead);
    QFETCH(qint64, shown);
    QFETCH(bool, smile);
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"job", jobObject(ahead)}}));
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.pollRobotTask());
    QCOMPARE(view.countdown()->secondsLeft(), shown);
    QCOMPARE(view.countdown()->due(), smile);
}

void RobotViewTest::manualPhotoWithoutJob()
{
    TestContext t({}, QSize(400, 300));
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.server().on(Endpoints::robotManual, TestContext::answer({{"ok", true}}));
    RobotView view;
    view.setContext(&t.context());
    view.setToken(robotToken);
    QSignalSpy busy(&view, &RobotView::busyChanged);
    QCoro::waitFor(view.captureAndUploadTask());

    QCOMPARE(view.toast().value_or(QString()), QStringLiteral("Foto gespeichert."));
    QVERIFY(!view.busy());
    QCOMPARE(busy.count(), 2); // on, then off
    QCOMPARE(t.server().count(Endpoints::robotUpload), 0);
    const RecordedRequest upload = t.server().requestsFor(Endpoints::robotManual).first();
    QCOMPARE(upload.method, QByteArray("POST"));
    QCOMPARE(upload.header("x-device-token"), robotToken.toUtf8());
    const auto parts = multipartParts(upload);
    QCOMPARE(parts.keys(), (QStringList{"photo", "upload_id"})); // the upload id alone: no job fields
    const QByteArray jpeg = parts.value("photo");
    QVERIFY(jpeg.startsWith("\xff\xd8"));
    QVERIFY(!hasSegment(jpeg, 0xe1));
    const QImage image = decodeJpeg(jpeg);
    QCOMPARE(image.size(), QSize(400, 300)); // no crop, zoom 1: uncut
    // Upright and in the right colours: red block at the top left.
    const QColor corner = image.pixelColor(10, 10);
    QVERIFY2(corner.red() > 200 && corner.green() < 60 && corner.blue() < 60, qPrintable(corner.name()));
}

void RobotViewTest::photoForTheJob_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("toast");
    QTest::newRow("photo id 123") << QJsonObject{{"photo_id", 123}} << QStringLiteral("Foto übermittelt (ID 123).");
    QTest::newRow("no photo id") << QJsonObject{} << QStringLiteral("Foto übermittelt (ID 0).");
    QTest::newRow("photo id as text") << QJsonObject{{"photo_id", "55"}} << QStringLiteral("Foto übermittelt (ID 0).");
    QTest::newRow("fractional id") << QJsonObject{{"photo_id", 41.9}} << QStringLiteral("Foto übermittelt (ID 41).");
}

void RobotViewTest::photoForTheJob()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, toast);
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"job", jobObject(3, "job-42")}}));
    t.server().on(Endpoints::robotUpload, TestContext::answer(answer));
    RobotView view;
    view.setContext(&t.context());
    view.setToken(robotToken);
    QCoro::waitFor(view.pollRobotTask());
    QCoro::waitFor(view.captureAndUploadTask());

    QCOMPARE(view.toastText(), toast);
    QCOMPARE(t.server().count(Endpoints::robotManual), 0);
    const RecordedRequest upload = t.server().requestsFor(Endpoints::robotUpload).first();
    QCOMPARE(upload.header("x-device-token"), robotToken.toUtf8());
    const auto parts = multipartParts(upload);
    QCOMPARE(parts.value("job"), QByteArray("job-42"));
    QCOMPARE(parts.value("visitor_token"), QByteArray("visitor-abc"));
    QVERIFY(!decodeJpeg(parts.value("photo")).isNull());
    // The kiosk keeps showing the job until a poll no longer carries it.
    QVERIFY(view.hasJob());
}

void RobotViewTest::cropAndZoomCutThePhoto()
{
    TestContext t({}, QSize(400, 300));
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.server().on(
        Endpoints::robotPoll,
        TestContext::answer(
            {{"crop", QJsonArray{QJsonObject{{"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}}}, {"zoom", 1.0}}));
    t.server().on(Endpoints::robotManual, TestContext::answer({}));
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.pollRobotTask());
    QCoro::waitFor(view.captureAndUploadTask());
    const QImage image =
        decodeJpeg(multipartParts(t.server().requestsFor(Endpoints::robotManual).first()).value("photo"));
    QCOMPARE(image.size(), QSize(200, 300));
    // The left half: red at the top left, blue at the bottom left.
    QVERIFY(image.pixelColor(10, 10).red() > 200);
    QVERIFY(image.pixelColor(10, 290).blue() > 200);
}

void RobotViewTest::failureToasts_data()
{
    QTest::addColumn<bool>("withJob");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("toast");
    QTest::newRow("429 manual") << false << 429 << QByteArray("{}")
                                << QStringLiteral("Rate-Limit: Zu viele Fotos, kurz warten.");
    QTest::newRow("429 for a job") << true << 429 << QByteArray(R"({"error":"Zu viele"})")
                                   << QStringLiteral("Rate-Limit: Zu viele Fotos, kurz warten.");
    QTest::newRow("error text") << true << 409 << QByteArray(R"({"error":"Job abgelaufen"})")
                                << QStringLiteral("Fehler: Job abgelaufen");
    QTest::newRow("no error text") << false << 403 << QByteArray("{}") << QStringLiteral("Fehler: Fehler 403");
    QTest::newRow("not JSON") << false << 502 << QByteArray("<html></html>")
                              << QStringLiteral("Fehler: Serverfehler 502");
}

void RobotViewTest::failureToasts()
{
    QFETCH(bool, withJob);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, toast);
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.server().on(Endpoints::robotPoll,
                  TestContext::answer(withJob ? QJsonObject{{"job", jobObject(2)}} : QJsonObject{}));
    t.server().on(withJob ? Endpoints::robotUpload : Endpoints::robotManual, ScriptedResponse{status, body});
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.pollRobotTask());
    QCoro::waitFor(view.captureAndUploadTask());
    QCOMPARE(view.toastText(), toast);
    // The shutter is free again.
    QVERIFY(!view.busy());
}

void RobotViewTest::cameraNotReady()
{
    TestContext t;                                           // the session never started
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    RobotView view;
    view.setContext(&t.context());
    view.captureAndUpload();
    QTRY_VERIFY(!view.busy());
    QCOMPARE(view.toastText(), QStringLiteral("Fehler: Kamera nicht bereit."));
    QCOMPARE(t.server().requests().size(), 0);

    // The old toast stays until the next run ends.
    startCamera(t);
    t.server().on(Endpoints::robotManual, TestContext::answer({}));
    t.standIn()->setHoldCaptures(true);
    view.captureAndUpload();
    QTRY_COMPARE(t.standIn()->captureCount(), 1);
    QCOMPARE(view.toastText(), QStringLiteral("Fehler: Kamera nicht bereit."));
    t.standIn()->releaseHeld();
    QTRY_COMPARE(view.toastText(), QStringLiteral("Foto gespeichert."));
}

void RobotViewTest::photoThatCannotBeEncoded()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    // Wider than a JPEG can be: the encoder refuses it.
    QImage tooWide(70000, 2, QImage::Format_RGB32);
    tooWide.fill(Qt::gray);
    t.standIn()->queueShot(CameraShot{{}, tooWide, {}});
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.captureAndUploadTask());
    QCOMPARE(view.toastText(), QStringLiteral("Foto konnte nicht verarbeitet werden."));
    QVERIFY(!view.busy());
    QCOMPARE(t.server().requests().size(), 0);
}

// The one pipeline's rule on the kiosk's road too: nothing the stripper
// could not vouch for goes up.
void RobotViewTest::aFailingMetadataRemovalUploadsNothing()
{
    AppContext::Parts parts;
    int stripped = 0;
    parts.photoStripper = [&stripped](std::span<const unsigned char>) -> std::optional<std::vector<unsigned char>> {
        ++stripped;
        return std::nullopt;
    };
    TestContext t(std::move(parts));
    t.context().tokens().save(TokenKind::robot, robotToken);
    startCamera(t);
    t.server().on(Endpoints::robotManual, TestContext::answer({{"ok", true}}));
    RobotView view;
    view.setContext(&t.context());
    view.setToken(robotToken);
    QCoro::waitFor(view.captureAndUploadTask());
    QCOMPARE(stripped, 1);
    QCOMPARE(view.toastText(), QStringLiteral("Foto konnte nicht verarbeitet werden."));
    QVERIFY(!view.busy());
    QCOMPARE(t.server().count(Endpoints::robotManual), 0);
    QCOMPARE(t.context().outbox().waitingCount(), 0);
}

void RobotViewTest::busyWhileARunIsInProgress()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    auto held = TestContext::answer({});
    held.hold = true;
    t.server().on(Endpoints::robotManual, held);
    RobotView view;
    view.setContext(&t.context());
    view.captureAndUpload();
    QVERIFY(view.busy());
    // A second press while busy starts nothing.
    view.captureAndUpload();
    QTRY_COMPARE(t.server().heldCount(), 1);
    QVERIFY(view.busy());
    QCOMPARE(t.standIn()->captureCount(), 1);
    t.server().releaseHeld();
    QTRY_VERIFY(!view.busy());
    QCOMPARE(t.server().count(Endpoints::robotManual), 1);
}

void RobotViewTest::jobAnnouncedWhileTheCameraWorksIsAttached()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.standIn()->setHoldCaptures(true);
    t.server().on(Endpoints::robotUpload, TestContext::answer({{"photo_id", 9}}));
    t.server().on(Endpoints::robotManual, TestContext::answer({}));
    RobotView view;
    view.setContext(&t.context());
    view.captureAndUpload();
    QTRY_COMPARE(t.standIn()->captureCount(), 1);
    // The poll goes on while the camera works and brings a job.
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"job", jobObject(1, "late-job")}}));
    QCoro::waitFor(view.pollRobotTask());
    t.standIn()->releaseHeld();
    QTRY_VERIFY(!view.busy());
    QCOMPARE(t.server().count(Endpoints::robotManual), 0);
    QCOMPARE(multipartParts(t.server().requestsFor(Endpoints::robotUpload).first()).value("job"),
             QByteArray("late-job"));
    QCOMPARE(view.toastText(), QStringLiteral("Foto übermittelt (ID 9)."));
}

void RobotViewTest::jobWithdrawnBeforeThePhotoArrivesGoesManual()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"job", jobObject(1)}}));
    t.server().on(Endpoints::robotUpload, TestContext::answer({{"photo_id", 9}}));
    t.server().on(Endpoints::robotManual, TestContext::answer({}));
    RobotView view;
    view.setContext(&t.context());
    QCoro::waitFor(view.pollRobotTask());
    QVERIFY(view.hasJob());
    t.standIn()->setHoldCaptures(true);
    view.captureAndUpload();
    QTRY_COMPARE(t.standIn()->captureCount(), 1);
    t.server().on(Endpoints::robotPoll, TestContext::answer({}));
    QCoro::waitFor(view.pollRobotTask());
    t.standIn()->releaseHeld();
    QTRY_VERIFY(!view.busy());
    QCOMPARE(t.server().count(Endpoints::robotUpload), 0);
    QCOMPARE(multipartParts(t.server().requestsFor(Endpoints::robotManual).first()).keys(),
             (QStringList{"photo", "upload_id"})); // the upload id alone: no job fields
    QCOMPARE(view.toastText(), QStringLiteral("Foto gespeichert."));
}

void RobotViewTest::closedWhileRequestsAreInFlight()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    auto held = TestContext::answer({{"name", "x"}, {"photo_id", 1}});
    held.hold = true;
    t.server().on(Endpoints::robotPoll, held);
    t.server().on(Endpoints::robotManual, held);
    auto view = std::make_unique<RobotView>();
    view->setContext(&t.context());
    view->start();
    view->captureAndUpload();
    QTRY_COMPARE(t.server().heldCount(), 2);
    QSignalSpy finished(&t.context().client().network(), &QNetworkAccessManager::finished);
    view.reset();
    t.server().releaseHeld();
    // Both answers arrive for a screen that is gone; nothing of it is touched
    // (the address sanitizer build would see a use after free).
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(t.server().count(Endpoints::robotManual), 1);
}

void RobotViewTest::closedWhileTheCameraWorks()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, robotToken); // the outbox sends with it, as the kiosk does
    startCamera(t);
    t.standIn()->setHoldCaptures(true);
    t.server().on(Endpoints::robotManual, TestContext::answer({}));
    auto view = std::make_unique<RobotView>();
    view->setContext(&t.context());
    view->captureAndUpload();
    QTRY_COMPARE(t.standIn()->captureCount(), 1);
    view.reset();
    t.standIn()->releaseHeld();
    // The photo is handed back (and the run resumed) before the camera's
    // queue reports settled.
    QCoro::waitFor(t.context().camera().settled());
    // It arrived for nobody: no upload is made.
    QCOMPARE(t.server().count(Endpoints::robotManual), 0);
}

QTEST_MAIN(RobotViewTest)
#include "RobotViewTest.moc"
