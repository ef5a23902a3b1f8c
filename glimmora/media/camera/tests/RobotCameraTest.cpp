// The robot camera's queue, its one pending capture and its error mapping,
// driven through the stand-in back end.
#include "CameraPreviewView.h"
#include "FakeTimeSource.h"
#include "QtCameraBackend.h"
#include "RobotCamera.h"
#include "StandInCameraBackend.h"
#include "TimeSource.h"

#include <QBuffer>
#include <QImageReader>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

using namespace glimmora;
using glimmora::testing::FakeTimeSource;

namespace {

struct Outcome {
    std::optional<CameraPhoto> photo;
    QString error; // description of the error thrown
    bool notReady = false;
};

// Turns the exceptions of capturePhoto() into values a test can compare. A QCoro task runs at once
// up to its first wait, so a test can start an attempt, keep the task and go on while the answer
// is outstanding. CameraError is caught first, so one that is also a UserError still counts as not
// ready.
QCoro::Task<Outcome> attempt(RobotCamera& camera)
{
    try {
        CameraPhoto photo = co_await camera.capturePhoto();
        co_return Outcome{std::move(photo), {}, false};
    } catch (const CameraError& e) {
        co_return Outcome{std::nullopt, e.description(), true};
    } catch (const UserError& e) {
        co_return Outcome{std::nullopt, e.description(), false};
    }
}

// A camera of its own with a stand-in whose script the test keeps.
struct Rig {
    // Declared before the camera that is given it, so it is destroyed after the camera.
    SystemTimeSource time;
    // Points into the back end that moves into the camera; not to be used once the camera is
    // reset.
    StandInCameraBackend* standIn;
    std::unique_ptr<RobotCamera> camera;
    explicit Rig(QSize size = QSize(64, 48))
    {
        auto backend = std::make_unique<StandInCameraBackend>(size);
        standIn = backend.get();
        camera = std::make_unique<RobotCamera>(std::move(backend), time);
    }
    void settle() { QCoro::waitFor(camera->settled()); }
    Outcome capture() { return QCoro::waitFor(attempt(*camera)); }
};

// A camera on fake time, for the time-out and the watchdog. A streaming
// stand-in whose pictures the test sends (its own stream is an hour apart).
struct TimedRig {
    FakeTimeSource time;
    StandInCameraBackend* standIn;
    std::unique_ptr<RobotCamera> camera;
    TimedRig(bool streams, RobotCamera::Options options)
    {
        auto backend = std::make_unique<StandInCameraBackend>(QSize(64, 48));
        // Any interval above 0 makes streamsPreview() true, and an hour of real time is too long
        // for the timer to fire during a test.
        if (streams)
            backend->setFrameIntervalMs(3600 * 1000);
        standIn = backend.get();
        camera = std::make_unique<RobotCamera>(std::move(backend), time, options);
    }
    // Also delivers what the camera's thread sent to the main thread so far.
    void settle() { QCoro::waitFor(camera->settled()); }
    void frame()
    {
        standIn->pushFrame();
        settle();
    }
};

QByteArray jpegOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes;
}

// The JPEG with an EXIF block holding only an orientation tag, right after SOI.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation)
{
    QByteArray tiff("II*\0", 4);
    auto u16 = [&](quint16 v) { tiff.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&](quint32 v) {
        u16(quint16(v & 0xffff));
        u16(quint16(v >> 16));
    };
    u32(8);      // first directory
    u16(1);      // one entry
    u16(0x0112); // Orientation
    u16(3);      // SHORT
    u32(1);      // one value
    u16(orientation);
    u16(0);
    u32(0); // no next directory
    QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    const int length = int(payload.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xff)).append(payload);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data supplies the rows
// for the test of the same name, which then runs once for each row.
class RobotCameraTest : public QObject {
    Q_OBJECT
private slots:
    void captureBeforeStartIsNotReady();
    void capturesWhileRunning();
    void stopThenStartReusesTheSession();
    void noCameraFailsAndIsLookedForAgain();
    void secondCaptureWhilePendingFails();
    void undecodableDataThenNextWorks();
    void frameworkErrorPassesUnchanged();
    void strayShotIsIgnored();
    void shutdownAnswersThePendingCapture();
    void encodedPhotoKeepsStoredGridAndTag_data();
    void encodedPhotoKeepsStoredGridAndTag();
    void previewStartsAndStopsTheSession();
    void previewFillsAndCuts_data();
    void previewFillsAndCuts();
    void standInOnlyWhenAskedFor();
    void captureWithoutAnswerTimesOut();
    void silentPreviewRestartsTheSession();
    void cameraPluggedInLaterIsTakenIntoUse();
};

void RobotCameraTest::captureBeforeStartIsNotReady()
{
    Rig rig;
    const Outcome out = rig.capture();
    QVERIFY(out.notReady);
    QCOMPARE(out.error, QStringLiteral("Kamera nicht bereit."));
    // The refusal comes from RobotCamera itself; the back end was not asked.
    QCOMPARE(rig.standIn->captureCount(), 0);
}

void RobotCameraTest::capturesWhileRunning()
{
    Rig rig(QSize(320, 240));
    rig.camera->startSession();
    const Outcome out = rig.capture();
    QVERIFY2(out.photo, qPrintable(out.error));
    QCOMPARE(out.photo->image.size(), QSize(320, 240));
    QCOMPARE(out.photo->orientation, QImageIOHandler::TransformationNone);
    // The pattern's top-left block is red.
    QCOMPARE(out.photo->image.pixelColor(2, 2), QColor(Qt::red));
    // Each shot is numbered: two photos of the stand-in are never alike.
    const Outcome next = rig.capture();
    QVERIFY(next.photo);
    // At 320 pixels wide a bit cell is 7 pixels, and shots 1 and 2 have their last two cells
    // exchanged.
    QVERIFY(next.photo->image != out.photo->image);
}

void RobotCameraTest::stopThenStartReusesTheSession()
{
    Rig rig;
    rig.camera->startSession();
    QVERIFY(rig.capture().photo);
    rig.camera->stopSession();
    const Outcome stopped = rig.capture();
    QVERIFY(stopped.notReady);
    rig.camera->startSession();
    QVERIFY(rig.capture().photo);
    // Configured once; started twice.
    QCOMPARE(rig.standIn->configureCount(), 1);
    QCOMPARE(rig.standIn->startCount(), 2);
}

void RobotCameraTest::noCameraFailsAndIsLookedForAgain()
{
    Rig rig;
    rig.standIn->setAvailable(false);
    rig.camera->startSession();
    QVERIFY(rig.capture().notReady);
    rig.camera->startSession();
    // No capture waits on this second start, so settle() is needed for configure() to have run
    // before it is counted.
    rig.settle();
    QCOMPARE(rig.standIn->configureCount(), 2);
    rig.standIn->setAvailable(true);
    rig.camera->startSession();
    QVERIFY(rig.capture().photo);
}

void RobotCameraTest::secondCaptureWhilePendingFails()
{
    Rig rig;
    rig.standIn->setHoldCaptures(true);
    rig.camera->startSession();
    // The task is kept in a variable rather than waited for: with captures held, waiting here
    // would not end.
    QCoro::Task<Outcome> first = attempt(*rig.camera);
    rig.settle(); // the first request is pending on the camera's queue now
    QCOMPARE(rig.standIn->captureCount(), 1);

    const Outcome second = rig.capture();
    QVERIFY(second.notReady);
    // Refusing the second request must not finish or replace the first one.
    QVERIFY(!first.isReady());

    rig.standIn->releaseHeld();
    const Outcome firstOut = QCoro::waitFor(first);
    QVERIFY(firstOut.photo);
    // Still one: the second request was turned away before it reached the back end.
    QCOMPARE(rig.standIn->captureCount(), 1);
}

void RobotCameraTest::undecodableDataThenNextWorks()
{
    Rig rig;
    rig.camera->startSession();
    // Starts with the JPEG start marker, then plain text, so it has bytes but no picture in it.
    rig.standIn->queueShot(CameraShot{QByteArray("\xff\xd8 not really a JPEG", 20), {}, {}});
    const Outcome bad = rig.capture();
    QVERIFY(bad.notReady);
    QCOMPARE(bad.error, QStringLiteral("Kamera nicht bereit."));
    rig.standIn->queueShot(CameraShot{}); // no data at all
    QVERIFY(rig.capture().notReady);
    // The script is used up, so the default pattern answers. A photo here shows that neither bad
    // shot left a capture pending.
    QVERIFY(rig.capture().photo);
}

void RobotCameraTest::frameworkErrorPassesUnchanged()
{
    Rig rig;
    rig.camera->startSession();
    rig.standIn->queueFailure(QStringLiteral("Sensor überhitzt"));
    const Outcome out = rig.capture();
    QVERIFY(!out.photo);
    // A failure reported by the back end comes as a UserError with its own text, not as the fixed
    // not-ready message.
    QVERIFY(!out.notReady);
    QCOMPARE(out.error, QStringLiteral("Sensor überhitzt"));
    QVERIFY(rig.capture().photo);
}

void RobotCameraTest::strayShotIsIgnored()
{
    Rig rig(QSize(64, 48));
    rig.camera->startSession();
    StandInCameraBackend* standIn = rig.standIn;
    QMetaObject::invokeMethod(standIn, [standIn] {
        emit standIn->shotReady(CameraShot{{}, QImage(8, 8, QImage::Format_RGB32), {}});
    });
    rig.settle();
    // The next capture gets its own picture, not the stray one.
    const Outcome out = rig.capture();
    QVERIFY(out.photo);
    QCOMPARE(out.photo->image.size(), QSize(64, 48));
}

void RobotCameraTest::shutdownAnswersThePendingCapture()
{
    Rig rig;
    rig.standIn->setHoldCaptures(true);
    rig.camera->startSession();
    QCoro::Task<Outcome> pending = attempt(*rig.camera);
    rig.settle();
    rig.camera.reset();
    const Outcome out = QCoro::waitFor(pending);
    QVERIFY(out.notReady);
}

void RobotCameraTest::encodedPhotoKeepsStoredGridAndTag_data()
{
    QTest::addColumn<int>("exif");
    QTest::addColumn<int>("transformation");
    using T = QImageIOHandler;
    QTest::newRow("1 upright") << 1 << int(T::TransformationNone);
    QTest::newRow("2 mirrored") << 2 << int(T::TransformationMirror);
    QTest::newRow("3 upside down") << 3 << int(T::TransformationRotate180);
    QTest::newRow("4 flipped") << 4 << int(T::TransformationFlip);
    // Qt composes as "mirror or flip, then turn right".
    QTest::newRow("5 transposed") << 5 << int(T::TransformationFlipAndRotate90);
    QTest::newRow("6 turned right") << 6 << int(T::TransformationRotate90);
    QTest::newRow("7 transversed") << 7 << int(T::TransformationMirrorAndRotate90);
    QTest::newRow("8 turned left") << 8 << int(T::TransformationRotate270);
}

void RobotCameraTest::encodedPhotoKeepsStoredGridAndTag()
{
    QFETCH(int, exif);
    QFETCH(int, transformation);
    // The four corner colours differ, so each of the eight orientations gives a different picture
    // and a wrong mapping can't pass by chance.
    const QImage stored = StandInCameraBackend::testPattern(QSize(96, 64));
    const QByteArray jpeg = withOrientation(jpegOf(stored), quint16(exif));

    auto backend = std::make_unique<StandInCameraBackend>(jpeg);
    SystemTimeSource time;
    RobotCamera camera(std::move(backend), time);
    camera.startSession();
    const Outcome out = QCoro::waitFor(attempt(camera));
    QVERIFY(out.photo);
    QCOMPARE(out.photo->image.size(), QSize(96, 64)); // the stored grid
    QCOMPARE(int(out.photo->orientation), transformation);

    // Turned upright it is what a viewer honouring the tag shows.
    QBuffer buffer;
    buffer.setData(jpeg);
    QImageReader viewer(&buffer);
    // The reader applies the tag by itself and so serves as a yardstick independent of
    // orientedUpright().
    viewer.setAutoTransform(true);
    // Both sides are brought to one pixel format, because QImage's comparison also tells formats
    // apart. JPEG loss doesn't matter, as both pictures are decoded from the same bytes.
    const QImage shown = viewer.read().convertToFormat(QImage::Format_RGB32);
    const QImage upright =
        orientedUpright(out.photo->image, out.photo->orientation).convertToFormat(QImage::Format_RGB32);
    // Tags 5 to 8 swap the sides: the stored 96 x 64 becomes 64 x 96 on both.
    QCOMPARE(upright.size(), shown.size());
    QVERIFY(upright == shown);
}

void RobotCameraTest::previewStartsAndStopsTheSession()
{
    Rig rig(QSize(160, 120));
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import Glimmora.Media.Camera\nCameraPreviewView { width: 90; height: 160 }", QUrl());
        std::unique_ptr<QObject> item(
            component.createWithInitialProperties({{QStringLiteral("camera"), QVariant::fromValue(rig.camera.get())}}));
        QVERIFY2(item, qPrintable(component.errorString()));
        auto* preview = qobject_cast<CameraPreviewView*>(item.get());
        QVERIFY(preview);
        QSignalSpy frames(preview, &CameraPreviewView::hasFrameChanged);
        // The picture may already be there when the item completes.
        QVERIFY(preview->hasFrame() || frames.wait(5000));
        QVERIFY(rig.capture().photo);
    }
    rig.settle();
    QVERIFY(rig.capture().notReady);
}

void RobotCameraTest::previewFillsAndCuts_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSizeF>("item");
    QTest::addColumn<QRectF>("rect");
    QTest::newRow("4:3 into portrait") << QSizeF(400, 300) << QSizeF(90, 160)
                                       << QRectF(-61.666666666666664, 0, 213.33333333333334, 160);
    QTest::newRow("4:3 into wide") << QSizeF(400, 300) << QSizeF(200, 100) << QRectF(0, -25, 200, 150);
    QTest::newRow("same ratio") << QSizeF(400, 300) << QSizeF(800, 600) << QRectF(0, 0, 800, 600);
    QTest::newRow("empty item") << QSizeF(400, 300) << QSizeF(0, 100) << QRectF();
}

void RobotCameraTest::previewFillsAndCuts()
{
    QFETCH(QSizeF, image);
    QFETCH(QSizeF, item);
    QFETCH(QRectF, rect);
    QCOMPARE(CameraPreviewView::fillRect(image, item), rect);
}

void RobotCameraTest::standInOnlyWhenAskedFor()
{
    const QByteArray choice = qgetenv("GLIMMORA_CAMERA");
    SystemTimeSource systemTime;
    qputenv("GLIMMORA_CAMERA", "standin");
    auto asked = RobotCamera::makeDefaultBackend(systemTime);
    // The choice has to be read at each call, so that one process can get both kinds of back end.
    qunsetenv("GLIMMORA_CAMERA");
    auto unasked = RobotCamera::makeDefaultBackend(systemTime);
    qputenv("GLIMMORA_CAMERA", choice);
    QVERIFY(dynamic_cast<StandInCameraBackend*>(asked.get()));
    QVERIFY(dynamic_cast<QtCameraBackend*>(unasked.get()));
    // The stand-in that is asked for streams its preview like a camera.
    QVERIFY(asked->streamsPreview());

    // A machine without a camera is not ready: no test pattern goes out.
    if (!QMediaDevices::videoInputs().isEmpty())
        QSKIP("this machine has a camera");
    // Reached only on a machine without video inputs, where the real back end has nothing to open.
    RobotCamera camera(std::move(unasked), systemTime);
    camera.startSession();
    const Outcome out = QCoro::waitFor(attempt(camera));
    QVERIFY(out.notReady);
    QCOMPARE(out.error, QStringLiteral("Kamera nicht bereit."));
}

void RobotCameraTest::captureWithoutAnswerTimesOut()
{
    // The first option is the capture time-out and the second the longest silence of the preview,
    // both in milliseconds, as the warnings expected in these tests show.
    TimedRig rig(false, {3000, 5000});
    rig.camera->startSession();
    rig.standIn->setHoldCaptures(true);
    QCoro::Task<Outcome> stuck = attempt(*rig.camera);
    rig.settle();
    QCOMPARE(rig.standIn->captureCount(), 1);
    // One millisecond short of the limit the capture must still be waiting; the single step
    // further down crosses it.
    rig.time.advance(2999);
    rig.settle();
    QVERIFY(!stuck.isReady());

    // Has to be set up before the clock moves. Qt Test fails the test if the expected warning does
    // not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("capture got no answer within 3000 ms"));
    rig.time.advance(1);
    const Outcome out = QCoro::waitFor(stuck);
    QVERIFY(out.notReady);
    QCOMPARE(out.error, QStringLiteral("Kamera nicht bereit."));

    // The camera takes the next capture; the late answer of the first one
    // goes to nobody.
    rig.standIn->setHoldCaptures(false);
    rig.standIn->releaseHeld();
    // Brings the late shot in while no capture is pending, so the next request can't be answered
    // by it.
    rig.settle();
    const Outcome next = QCoro::waitFor(attempt(*rig.camera));
    QVERIFY2(next.photo, qPrintable(next.error));
    QCOMPARE(rig.standIn->captureCount(), 2);
}

void RobotCameraTest::silentPreviewRestartsTheSession()
{
    TimedRig rig(true, {10000, 5000});
    rig.camera->startSession();
    rig.settle();
    // A picture a second keeps the session as it is.
    for (int i = 0; i < 8; ++i) {
        rig.frame();
        rig.time.advance(1000);
    }
    QCOMPARE(rig.camera->watchdogRestarts(), 0);
    QCOMPARE(rig.standIn->releaseCount(), 0);

    // The session hangs with a capture asked for: the restart frees the
    // shutter at once rather than at the capture's time-out.
    rig.standIn->stall();
    QCoro::Task<Outcome> stuck = attempt(*rig.camera);
    rig.settle();
    rig.time.advance(3000);
    rig.settle();
    QCOMPARE(rig.standIn->releaseCount(), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no preview picture for 5000 ms"));
    rig.time.advance(1000);
    const Outcome out = QCoro::waitFor(stuck);
    QVERIFY(out.notReady);
    rig.settle();
    QCOMPARE(rig.camera->watchdogRestarts(), 1);
    QCOMPARE(rig.standIn->releaseCount(), 1);
    QCOMPARE(rig.standIn->configureCount(), 2);
    QCOMPARE(rig.standIn->startCount(), 2);
    // The fresh session works, and its pictures keep it alive: 6 s after
    // the restart, 3 s after the last picture.
    const Outcome after = QCoro::waitFor(attempt(*rig.camera));
    QVERIFY2(after.photo, qPrintable(after.error));
    rig.time.advance(3000);
    rig.frame();
    rig.time.advance(3000);
    rig.settle();
    QCOMPARE(rig.camera->watchdogRestarts(), 1);
    // And it is still watched: silent again, it is restarted again.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no preview picture for 5000 ms"));
    rig.time.advance(2000);
    rig.settle();
    QCOMPARE(rig.camera->watchdogRestarts(), 2);
    QCOMPARE(rig.standIn->releaseCount(), 2);

    // A stopped session is not watched.
    rig.camera->stopSession();
    rig.settle();
    rig.time.advance(20000);
    rig.settle();
    QCOMPARE(rig.camera->watchdogRestarts(), 2);
    QCOMPARE(rig.standIn->releaseCount(), 2);
}

void RobotCameraTest::cameraPluggedInLaterIsTakenIntoUse()
{
    Rig rig;
    rig.standIn->setAvailable(false);
    rig.camera->startSession();
    QVERIFY(rig.capture().notReady);
    // Must come before the signal, or the new attempt would find no camera again.
    rig.standIn->setAvailable(true);
    rig.standIn->setInputsChanged();
    rig.settle();
    // No new start asked for: the waiting session took the camera.
    const Outcome out = rig.capture();
    QVERIFY2(out.photo, qPrintable(out.error));
    // One failed attempt at the start and one after the signal.
    QCOMPARE(rig.standIn->configureCount(), 2);

    // Nobody wants the session: a camera plugged in stays closed.
    Rig idle;
    idle.standIn->setAvailable(false);
    idle.camera->startSession();
    idle.camera->stopSession();
    idle.settle();
    QCOMPARE(idle.standIn->configureCount(), 1);
    idle.standIn->setAvailable(true);
    idle.standIn->setInputsChanged();
    idle.settle();
    // Still the single attempt made for the start: the signal alone must not open a camera.
    QCOMPARE(idle.standIn->configureCount(), 1);
    QVERIFY(idle.capture().notReady);
}

// The class with Q_OBJECT is declared in a source file, so its moc output has to be included
// below.
QTEST_MAIN(RobotCameraTest)
#include "RobotCameraTest.moc"
