// The kiosk over a market day: photos that the backend did not take are
// kept, counted and sent again; a camera that hangs frees the shutter.
#include "RobotView.h"

#include "Endpoints.h"
#include "RobotCamera.h"
#include "StandInCameraBackend.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "UploadOutbox.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace glimmora;
using glimmora::testing::RecordedRequest;
using glimmora::testing::TestContext;

namespace {

const QString robotToken = QStringLiteral("r0b0t-t0ken");

// A test context whose stand-in camera the test can reach, with the robot
// token stored and the camera running.
struct Kiosk {
    StandInCameraBackend* standIn = nullptr;
    std::unique_ptr<TestContext> t;

    explicit Kiosk(std::optional<QString> outboxFolder = std::nullopt)
    {
        AppContext::Parts parts;
        parts.camera = [this] {
            auto backend = std::make_unique<StandInCameraBackend>(QSize(160, 120));
            standIn = backend.get();
            return backend;
        };
        if (outboxFolder)
            parts.outboxFolder = outboxFolder;
        t = std::make_unique<TestContext>(std::move(parts));
        outbox = outboxFolder.value_or(t->outboxFolder());
        t->context().tokens().save(TokenKind::robot, robotToken);
        t->server().on(QString::fromLatin1(Endpoints::robotPoll), TestContext::answer({}));
        t->context().camera().startSession();
        QCoro::waitFor(t->context().camera().settled());
    }

    // Photos kept in the outbox's folder.
    int photosOnDisk() const { return int(QDir(outbox).entryList({QStringLiteral("*.jpg")}, QDir::Files).size()); }
    QString outbox;
};

QJsonObject jobObject(const QString& id)
{
    return QJsonObject{{"job", id},
                       {"visitor_token", "visitor-abc"},
                       {"capture_at", TestContext::serverNowMs / 1000.0 + 3},
                       {"countdown", 3}};
}

} // namespace

class RobotKioskRecoveryTest : public QObject {
    Q_OBJECT
private slots:
    void failedUploadIsKeptCountedAndSentAgainOnce();
    void photosLeftByAnEarlierRunGoWhenTheKioskIsBack();
    void hungCaptureFreesTheShutter();
};

void RobotKioskRecoveryTest::failedUploadIsKeptCountedAndSentAgainOnce()
{
    Kiosk kiosk;
    TestContext& t = *kiosk.t;
    const QString upload = QString::fromLatin1(Endpoints::robotUpload);
    t.server().on(QString::fromLatin1(Endpoints::robotPoll), TestContext::answer({{"job", jobObject("job-5")}}));
    t.server().once(upload, TestContext::answer({{"error", "Wartung"}}, 503));
    t.server().on(upload, TestContext::answer({{"photo_id", 77}}));
    auto view = t.make<RobotView>();
    QTRY_VERIFY(view->hasJob());
    QCOMPARE(view->waitingText(), QString());

    view->captureAndUpload();
    QTRY_VERIFY(!view->busy());
    QCOMPARE(view->toastText(), QStringLiteral("Fehler: Wartung"));
    QCOMPARE(view->waitingCount(), 1);
    QCOMPARE(view->waitingText(), QStringLiteral("Fotos warten auf Upload: 1"));
    QCOMPARE(kiosk.photosOnDisk(), 1);

    // The job is gone from the poll by now; the photo still goes for it
    // (the backend files a late one as a plain photo).
    t.server().on(QString::fromLatin1(Endpoints::robotPoll), TestContext::answer({}));
    t.time().advance(2000);
    QTRY_COMPARE(t.server().count(upload), 2);
    QTRY_COMPARE(view->waitingCount(), 0);
    QCOMPARE(view->waitingText(), QString());
    QCOMPARE(kiosk.photosOnDisk(), 0);

    const QList<RecordedRequest> sent = t.server().requestsFor(upload);
    const auto first = sent.at(0).formParts();
    const auto again = sent.at(1).formParts();
    QVERIFY(!first.value("upload_id").isEmpty());
    QCOMPARE(again.value("upload_id"), first.value("upload_id"));
    QCOMPARE(again.value("photo"), first.value("photo"));
    QCOMPARE(again.value("job"), QByteArray("job-5"));
    QCOMPARE(again.value("visitor_token"), QByteArray("visitor-abc"));
    QCOMPARE(sent.at(1).header("x-device-token"), robotToken.toUtf8());

    // Acknowledged: nothing is sent again, however long the kiosk runs.
    t.time().advance(10 * 60 * 1000);
    t.settle();
    QCOMPARE(t.server().count(upload), 2);
    QCOMPARE(t.server().count(QString::fromLatin1(Endpoints::robotManual)), 0);
}

void RobotKioskRecoveryTest::photosLeftByAnEarlierRunGoWhenTheKioskIsBack()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("outbox"));
    const QString manual = QString::fromLatin1(Endpoints::robotManual);
    QByteArray firstId;
    {
        // The network is away; two photos wait when the kiosk is switched off.
        Kiosk kiosk(folder);
        kiosk.t->server().on(manual, TestContext::answer({{"error", "Gateway"}}, 502));
        auto view = kiosk.t->make<RobotView>();
        for (int i = 0; i < 2; ++i) {
            view->captureAndUpload();
            QTRY_VERIFY(!view->busy());
        }
        QCOMPARE(view->waitingText(), QStringLiteral("Fotos warten auf Upload: 2"));
        QCOMPARE(kiosk.photosOnDisk(), 2);
        firstId = kiosk.t->server().requestsFor(manual).at(0).formParts().value("upload_id");
    }

    Kiosk kiosk(folder);
    kiosk.t->server().on(manual, TestContext::answer({{"photo_id", 8}}));
    auto view = kiosk.t->make<RobotView>();
    QCOMPARE(view->waitingCount(), 2);
    QTRY_COMPARE(kiosk.t->server().count(manual), 2);
    QTRY_COMPARE(view->waitingCount(), 0);
    QCOMPARE(kiosk.photosOnDisk(), 0);
    QStringList ids;
    for (const RecordedRequest& r : kiosk.t->server().requestsFor(manual))
        ids.append(QString::fromLatin1(r.formParts().value("upload_id")));
    QVERIFY(ids.contains(QString::fromLatin1(firstId)));
    QVERIFY(ids.at(0) != ids.at(1));
}

void RobotKioskRecoveryTest::hungCaptureFreesTheShutter()
{
    Kiosk kiosk;
    TestContext& t = *kiosk.t;
    auto view = t.make<RobotView>();
    kiosk.standIn->setHoldCaptures(true);
    view->captureAndUpload();
    QTRY_COMPARE(kiosk.standIn->captureCount(), 1);
    QVERIFY(view->busy());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("capture got no answer"));
    t.time().advance(t.context().camera().options().captureTimeoutMs);
    QTRY_VERIFY(!view->busy());
    QCOMPARE(view->toastText(), QStringLiteral("Fehler: Kamera nicht bereit."));
    QCOMPARE(t.server().count(QString::fromLatin1(Endpoints::robotManual)), 0);

    // The camera answers again: the shutter works.
    kiosk.standIn->setHoldCaptures(false);
    t.server().on(QString::fromLatin1(Endpoints::robotManual), TestContext::answer({}));
    view->captureAndUpload();
    QTRY_VERIFY(!view->busy());
    QCOMPARE(view->toastText(), QStringLiteral("Foto gespeichert."));
}

QTEST_MAIN(RobotKioskRecoveryTest)
#include "RobotKioskRecoveryTest.moc"
