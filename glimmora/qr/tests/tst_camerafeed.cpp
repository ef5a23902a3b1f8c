// The scanner's camera pipeline without a camera: it opens on a thread of
// its own, ends up unavailable, stops and ends its thread; frames that the
// capture session delivers to its sink (fed here by the test, on the
// camera thread) reach the decoder and, coalesced, the preview. Its threads
// belong to the camera threads it was given (the context's), which outlast
// any thread they gave up waiting for.
#include "CameraFeed.h"
#include "CameraThreads.h"
#include "FakeTimeSource.h"
#include "TestContext.h"
#include "QrCode.h"
#include "QrFixtures.h"
#include "ScannerController.h"

#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace glimmora;
namespace fx = glimmora::qrfixtures;

namespace {

QVideoFrame frameWithCode(const QString& text)
{
    QImage image = fx::cameraScene({640, 480}, 5);
    fx::placeCode(image, *makeQrImage(text, 8), {0.5, 0.5, 260, 10.0});
    fx::addNoise(image, 6, 6);
    return fx::toVideoFrame(image, QVideoFrameFormat::Format_NV12);
}

// Runs fn on the sink's thread and waits for it, keeping this thread's
// events unprocessed meanwhile.
bool runOnThreadOf(QObject* object, std::function<void()> fn)
{
    QSemaphore done;
    QMetaObject::invokeMethod(
        object,
        [&] {
            fn();
            done.release();
        },
        Qt::QueuedConnection);
    return done.tryAcquire(1, 10'000);
}

} // namespace

class TstCameraFeed : public QObject {
    Q_OBJECT

private slots:
    void withoutACameraEndsUnavailableAndStopsForGood()
    {
        CameraThreads threads;
        CameraFeed feed(threads, [](const QVideoFrame&) { return true; });
        QSignalSpy states(&feed, &CameraFeed::stateChanged);
        QCOMPARE(feed.state(), CameraFeed::State::Idle);

        feed.start();
        // start() only hands the work to the camera thread.
        QCOMPARE(feed.state(), CameraFeed::State::Starting);
        QTRY_COMPARE_WITH_TIMEOUT(feed.state(), CameraFeed::State::Unavailable, 10'000);
        QVERIFY(feed.cameraSinkForTesting());
        QVERIFY(feed.cameraSinkForTesting()->thread() != QThread::currentThread());

        feed.stop();
        QCOMPARE(feed.state(), CameraFeed::State::Stopped);
        QVERIFY(!feed.cameraSinkForTesting());
        QVERIFY(threads.waitForAll(10'000));

        feed.start();
        QCOMPARE(feed.state(), CameraFeed::State::Stopped);
        QCOMPARE(states.size(), 3);
        QCOMPARE(threads.started(), 1);
    }

    // The camera delivers faster than the screen and the decoder take
    // frames: the decoder takes the first and drops the rest while it
    // decodes, the preview gets only the newest.
    void cameraFramesReachTheDecoderAndThePreview()
    {
        testing::TestContext t;
        ScannerController controller;
        controller.setContext(&t.context());
        QVideoSink preview;
        controller.setPreviewSink(&preview);
        QSignalSpy reports(&controller, &ScannerController::code);
        QSignalSpy previewFrames(&preview, &QVideoSink::videoFrameChanged);

        controller.startCamera();
        QTRY_VERIFY_WITH_TIMEOUT(controller.session()->cameraSinkForTesting(), 10'000);
        QVideoSink* cameraSink = controller.session()->cameraSinkForTesting();

        QList<QVideoFrame> frames{frameWithCode(fx::galleryLink)};
        for (int i = 1; i < 20; ++i)
            frames.append(
                fx::toVideoFrame(fx::cameraScene({64, 48}, std::uint32_t(i)), QVideoFrameFormat::Format_NV12));
        QVERIFY(runOnThreadOf(cameraSink, [&] {
            for (const QVideoFrame& frame : frames)
                cameraSink->setVideoFrame(frame);
        }));
        QCOMPARE(controller.decoder()->framesAccepted(), 1);
        QCOMPARE(controller.decoder()->framesDropped(), 19);

        QVERIFY(reports.wait(10'000));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.at(0).at(0).toString(), fx::galleryLink);
        QTRY_COMPARE(previewFrames.size(), 1);
        QCOMPARE(preview.videoFrame(), frames.last());
        QCOMPARE(t.context().cameraThreads().started(), 1);
    }

    void goneRightAfterStartingIsSafe()
    {
        testing::TestContext t;
        for (int i = 0; i < 5; ++i) {
            ScannerController controller;
            controller.setContext(&t.context());
            controller.startCamera();
        }
        QCOMPARE(t.context().cameraThreads().started(), 5);
        QVERIFY(t.context().cameraThreads().waitForAll(10'000));
    }

    // Without a context there are no camera threads to run on: the camera
    // waits for the context instead of opening on a thread nobody joins.
    void theCameraWaitsForAContext()
    {
        testing::TestContext t;
        ScannerController controller;
        controller.startCamera();
        QVERIFY(!controller.session());
        controller.setContext(&t.context());
        QVERIFY(controller.session());
        QCOMPARE(controller.session()->state(), CameraFeed::State::Starting);
        QCOMPARE(t.context().cameraThreads().started(), 1);
    }

    // A thread that is still running when its owner goes (a camera driver
    // that hangs past the wait) ends later without touching the owner.
    void aThreadOutlivingItsOwnerEndsSafely()
    {
        QSemaphore release;
        QThread* thread = QThread::create([&release] { release.acquire(); });
        QPointer<QThread> watched(thread);
        {
            CameraThreads threads(100);
            threads.start(thread);
            QVERIFY(!threads.waitForAll(50));
        }
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(!watched, 10'000);
    }
};

QTEST_MAIN(TstCameraFeed)
#include "tst_camerafeed.moc"
