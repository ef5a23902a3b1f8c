// The scanner's real decode path: camera-like frames with codes made by
// makeQrImage go through the frame tap the camera thread uses, are decoded
// in the background, and come back through the decision rule.
#include "FakeTimeSource.h"
#include "TestContext.h"
#include "FrameLuminance.h"
#include "QrCode.h"
#include "QrFixtures.h"
#include "QrFrameDecoder.h"
#include "ScannerController.h"

#include <QPainter>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using namespace glimmora;
namespace fx = glimmora::qrfixtures;

Q_DECLARE_METATYPE(QVideoFrameFormat::PixelFormat)

namespace {

struct Scene {
    QSize size{1280, 720};
    fx::Placement placement;
    double noiseSigma = 0;
    int blurRadius = 0;
    std::uint32_t seed = 7;
};

QImage sceneWithCode(const QString& text, const Scene& s)
{
    QImage image = fx::cameraScene(s.size, s.seed);
    fx::placeCode(image, *makeQrImage(text, 8), s.placement);
    if (s.blurRadius > 0)
        image = fx::blurred(image, s.blurRadius);
    if (s.noiseSigma > 0)
        fx::addNoise(image, s.noiseSigma, s.seed + 1);
    return image;
}

// Hands the frame to the controller's decoder exactly as the camera thread
// does, and waits for that frame's decode to come back.
bool feed(ScannerController& controller, const QVideoFrame& frame)
{
    QSignalSpy decoded(controller.decoder(), &QrFrameDecoder::decoded);
    if (!controller.decoder()->frameTap()(frame))
        return false;
    return decoded.wait(10'000);
}

} // namespace

class TstQrDecoder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<CodeDetections>(); }

    void reportsTheCodeInTheFrame_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("centreX");
        QTest::addColumn<double>("centreY");
        QTest::addColumn<int>("sidePx");
        QTest::addColumn<double>("rotation");
        QTest::addColumn<double>("noise");
        QTest::addColumn<int>("blur");
        QTest::addColumn<QVideoFrameFormat::PixelFormat>("format");

        using F = QVideoFrameFormat;
        const QSize vga(640, 480), hd(1280, 720), fullHd(1920, 1080);
        // name                                         text              size    x     y    side  rot   noise blur format
        QTest::newRow("gallery link, upright, NV12")
            << fx::galleryLink << hd << 0.5 << 0.5 << 300 << 0.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("wifi notice, upright, YUV420P")
            << fx::wifiNotice << hd << 0.4 << 0.6 << 260 << 0.0 << 0.0 << 0 << F::Format_YUV420P;
        QTest::newRow("umlauts, upright, NV12")
            << fx::umlautText << hd << 0.5 << 0.5 << 320 << 0.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, 15 degrees")
            << fx::galleryLink << hd << 0.55 << 0.45 << 300 << 15.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("umlauts, 15 degrees the other way")
            << fx::umlautText << hd << 0.5 << 0.5 << 320 << -15.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("wifi notice, 90 degrees")
            << fx::wifiNotice << hd << 0.5 << 0.5 << 260 << 90.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, 45 degrees")
            << fx::galleryLink << fullHd << 0.5 << 0.5 << 420 << 45.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, upside down")
            << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 180.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, small: 4 px a module")
            << fx::galleryLink << hd << 0.3 << 0.3 << 148 << 0.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("umlauts, small and turned")
            << fx::umlautText << vga << 0.6 << 0.4 << 170 << 10.0 << 0.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, noisy")
            << fx::galleryLink << hd << 0.5 << 0.5 << 300 << 0.0 << 18.0 << 0 << F::Format_NV12;
        QTest::newRow("wifi notice, noisy and turned")
            << fx::wifiNotice << hd << 0.5 << 0.5 << 260 << 15.0 << 15.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, out of focus")
            << fx::galleryLink << hd << 0.5 << 0.5 << 300 << 5.0 << 4.0 << 2 << F::Format_NV12;
        QTest::newRow("gallery link, in a corner of a full HD frame")
            << fx::galleryLink << fullHd << 0.15 << 0.2 << 280 << 8.0 << 8.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, small in full HD")
            << fx::galleryLink << fullHd << 0.7 << 0.6 << 200 << 0.0 << 6.0 << 0 << F::Format_NV12;
        QTest::newRow("gallery link, VGA")
            << fx::galleryLink << vga << 0.5 << 0.5 << 220 << 0.0 << 10.0 << 0 << F::Format_NV12;
        // Other layouts a camera may deliver.
        QTest::newRow("YUYV") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0 << F::Format_YUYV;
        QTest::newRow("UYVY") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0 << F::Format_UYVY;
        QTest::newRow("NV21") << fx::wifiNotice << vga << 0.5 << 0.5 << 240 << 0.0 << 6.0 << 0 << F::Format_NV21;
        QTest::newRow("YV12") << fx::wifiNotice << vga << 0.5 << 0.5 << 240 << 0.0 << 6.0 << 0 << F::Format_YV12;
        QTest::newRow("Y8") << fx::umlautText << vga << 0.5 << 0.5 << 260 << 0.0 << 6.0 << 0 << F::Format_Y8;
        QTest::newRow("ARGB8888") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0
                                  << F::Format_ARGB8888;
        QTest::newRow("BGRA8888") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0
                                  << F::Format_BGRA8888;
        QTest::newRow("RGBX8888") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0
                                  << F::Format_RGBX8888;
        QTest::newRow("XBGR8888") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0
                                  << F::Format_XBGR8888;
        QTest::newRow("JPEG, converted") << fx::galleryLink << vga << 0.5 << 0.5 << 240 << 15.0 << 6.0 << 0
                                         << F::Format_Jpeg;
    }

    void reportsTheCodeInTheFrame()
    {
        QFETCH(QString, text);
        QFETCH(QSize, size);
        QFETCH(double, centreX);
        QFETCH(double, centreY);
        QFETCH(int, sidePx);
        QFETCH(double, rotation);
        QFETCH(double, noise);
        QFETCH(int, blur);
        QFETCH(QVideoFrameFormat::PixelFormat, format);

        testing::TestContext t;
        Scene scene;
        scene.size = size;
        scene.placement = {centreX, centreY, sidePx, rotation};
        scene.noiseSigma = noise;
        scene.blurRadius = blur;
        const QVideoFrame frame = fx::toVideoFrame(sceneWithCode(text, scene), format);
        QVERIFY(frame.isValid());

        ScannerController controller;
        controller.setContext(&t.context());
        QSignalSpy reports(&controller, &ScannerController::code);
        QVERIFY(feed(controller, frame));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.at(0).at(0).toString(), text);
    }

    // Every frame of a code held in view is decoded; the rule makes one
    // report of them.
    void aCodeHeldInViewIsReportedOnce()
    {
        testing::TestContext t;
        testing::FakeTimeSource& time = t.time();
        ScannerController controller;
        controller.setContext(&t.context());
        QSignalSpy reports(&controller, &ScannerController::code);
        for (int i = 0; i < 8; ++i) {
            Scene scene;
            scene.size = {640, 480};
            scene.placement = {0.5 + 0.01 * i, 0.5, 240, 2.0 * i};
            scene.noiseSigma = 6;
            scene.seed = std::uint32_t(100 + i);
            QVERIFY(feed(controller,
                         fx::toVideoFrame(sceneWithCode(fx::galleryLink, scene), QVideoFrameFormat::Format_NV12)));
            time.advance(400);
        }
        QCOMPARE(reports.size(), 1);
    }

    void frameWithoutACodeGivesNoObjects()
    {
        QrFrameDecoder decoder;
        QSignalSpy decoded(&decoder, &QrFrameDecoder::decoded);
        QVERIFY(decoder.submit(fx::toVideoFrame(fx::cameraScene({1280, 720}, 3), QVideoFrameFormat::Format_NV12)));
        QVERIFY(decoded.wait(10'000));
        QCOMPARE(decoded.size(), 1);
        QVERIFY(decoded.at(0).at(0).value<CodeDetections>().isEmpty());
    }

    // A bar code of another kind: the scanner's decoder does not report it
    // at all, and a decoder that does read it sees a non-QR code, which the
    // rule ignores.
    void anotherKindOfBarcodeIsNotReported_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("ean13");
        QTest::newRow("Code 128") << fx::galleryLink.left(24) << false;
        QTest::newRow("EAN-13") << QStringLiteral("400638133393") << true;
    }

    void anotherKindOfBarcodeIsNotReported()
    {
        QFETCH(QString, content);
        QFETCH(bool, ean13);
        testing::TestContext t;

        QImage image = fx::cameraScene({1280, 720}, 11);
        const QImage barcode = fx::linearBarcode(content, ean13, {520, 200});
        QPainter(&image).drawImage(380, 260, barcode);
        fx::addNoise(image, 5, 12);
        const QVideoFrame frame = fx::toVideoFrame(image, QVideoFrameFormat::Format_NV12);

        ScannerController controller;
        controller.setContext(&t.context());
        QSignalSpy reports(&controller, &ScannerController::code);
        QSignalSpy decoded(controller.decoder(), &QrFrameDecoder::decoded);
        QVERIFY(feed(controller, frame));
        QVERIFY(decoded.last().at(0).value<CodeDetections>().isEmpty());
        QCOMPARE(reports.size(), 0);

        const CodeDetections seen = QrFrameDecoder::decodeFrame(frame, QrFrameDecoder::Symbologies::All);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.at(0).symbology, CodeDetection::Symbology::Other);
        // EAN-13 adds its check digit.
        QVERIFY(seen.at(0).text && seen.at(0).text->startsWith(content));
        controller.handleDetections(seen);
        QCOMPARE(reports.size(), 0);
    }

    // While one decode runs, the frames that arrive are dropped at once:
    // no queue builds up, and the next frame after it is taken again.
    void framesArrivingDuringADecodeAreDropped()
    {
        QrFrameDecoder decoder;
        QSemaphore entered, release;
        decoder.setBeforeDecodeHookForTesting([&] {
            entered.release();
            release.acquire();
        });
        QSignalSpy decoded(&decoder, &QrFrameDecoder::decoded);
        const QVideoFrame frame = fx::toVideoFrame(sceneWithCode(fx::galleryLink, {}), QVideoFrameFormat::Format_NV12);
        const auto tap = decoder.frameTap();

        QVERIFY(tap(frame));
        QVERIFY(entered.tryAcquire(1, 10'000));
        QVERIFY(decoder.isBusy());
        for (int i = 0; i < 30; ++i)
            QVERIFY(!tap(frame));
        QCOMPARE(decoder.framesAccepted(), 1);
        QCOMPARE(decoder.framesDropped(), 30);

        release.release();
        QVERIFY(decoded.wait(10'000));
        QCOMPARE(decoded.size(), 1);
        QCOMPARE(decoded.at(0).at(0).value<CodeDetections>().size(), 1);
        QVERIFY(!decoder.isBusy());

        // Free again: the next frame is taken.
        release.release();
        QVERIFY(tap(frame));
        QVERIFY(entered.tryAcquire(1, 10'000));
        QVERIFY(decoded.wait(10'000));
        QCOMPARE(decoded.size(), 2);
        QCOMPARE(decoder.framesAccepted(), 2);
        QCOMPARE(decoder.framesDropped(), 30);
    }

    // The scanner goes away while its decode runs: the decode finishes
    // into nothing, and the camera thread's tap drops frames from then on.
    void decoderGoneDuringADecode()
    {
        QSemaphore entered, release;
        QrFrameDecoder::FrameTap tap;
        {
            ScannerController controller;
            controller.decoder()->setBeforeDecodeHookForTesting([&] {
                entered.release();
                release.acquire();
            });
            tap = controller.decoder()->frameTap();
            QVERIFY(tap(fx::toVideoFrame(sceneWithCode(fx::galleryLink, {}), QVideoFrameFormat::Format_NV12)));
            QVERIFY(entered.tryAcquire(1, 10'000));
        }
        release.release();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10'000));
        QCoreApplication::processEvents();
        QVERIFY(!tap(fx::toVideoFrame(fx::cameraScene({64, 48}, 1), QVideoFrameFormat::Format_NV12)));
    }

    // What the decoder reads of each layout: the frame's own luminance (Y in
    // video range for YUV, BT.601 luma of RGB), in place where the layout
    // allows it.
    void readsTheLuminanceOfEachLayout_data()
    {
        QTest::addColumn<QVideoFrameFormat::PixelFormat>("format");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<bool>("yuv");
        using F = QVideoFrameFormat;
        const struct {
            F::PixelFormat format;
            bool inPlace, yuv;
        } rows[] = {
            {F::Format_NV12, true, true},      {F::Format_NV21, true, true},      {F::Format_YUV420P, true, true},
            {F::Format_YV12, true, true},      {F::Format_Y8, true, false},       {F::Format_YUYV, true, true},
            {F::Format_UYVY, true, true},      {F::Format_ARGB8888, true, false}, {F::Format_BGRA8888, true, false},
            {F::Format_RGBX8888, true, false}, {F::Format_XBGR8888, true, false}, {F::Format_Jpeg, false, false},
        };
        for (const auto& row : rows)
            QTest::newRow(F::pixelFormatToString(row.format).toUtf8()) << row.format << row.inPlace << row.yuv;
    }

    void readsTheLuminanceOfEachLayout()
    {
        QFETCH(QVideoFrameFormat::PixelFormat, format);
        QFETCH(bool, inPlace);
        QFETCH(bool, yuv);

        // A grey ramp above a colour ramp, so swapped channels show.
        QImage image(64, 32, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, y < 16 ? qRgb(x * 4, x * 4, x * 4) : qRgb(230, 40 + 2 * x, 10 + x));

        const FrameLuminance luminance(fx::toVideoFrame(image, format));
        QVERIFY(luminance.isValid());
        QCOMPARE(luminance.readInPlace(), inPlace);
        const ZXing::ImageView& view = luminance.view();
        QCOMPARE(view.width(), image.width());
        QCOMPARE(view.height(), image.height());
        // A JPEG goes through Qt's own conversion, which weighs the colour
        // channels its own way and smears colour edges: its grey half
        // tells enough.
        const bool jpeg = format == QVideoFrameFormat::Format_Jpeg;
        const int tolerance = jpeg ? 4 : 1;
        for (int y = 0; y < (jpeg ? 14 : image.height()); y += jpeg ? 3 : 5) {
            for (int x = 0; x < image.width(); x += 3) {
                const uint8_t* p = view.data(x, y);
                const int seen = view.format() == ZXing::ImageFormat::Lum
                    ? p[0]
                    : ZXing::RGBToLum(p[ZXing::RedIndex(view.format())], p[ZXing::GreenIndex(view.format())],
                                      p[ZXing::BlueIndex(view.format())]);
                const QRgb rgb = image.pixel(x, y);
                const double luma = 0.299 * qRed(rgb) + 0.587 * qGreen(rgb) + 0.114 * qBlue(rgb);
                const int expected = int(std::lround(yuv ? fx::videoRangeY(luma) : luma));
                if (std::abs(seen - expected) > tolerance)
                    QFAIL(
                        qPrintable(QStringLiteral("at %1,%2: %3, expected %4").arg(x).arg(y).arg(seen).arg(expected)));
            }
        }
    }

    // The frames built for these tests mean to Qt what they mean here.
    void fixtureFramesShowTheirImage_data() { readsTheLuminanceOfEachLayout_data(); }

    void fixtureFramesShowTheirImage()
    {
        QFETCH(QVideoFrameFormat::PixelFormat, format);
        QImage image(32, 16, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, y < 8 ? qRgb(x * 8, x * 8, x * 8) : qRgb(230, 40, 10));
        const QImage shown = fx::toVideoFrame(image, format).toImage();
        QCOMPARE(shown.size(), image.size());
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const int seen = qGray(shown.pixel(x, y));
                const int expected = qGray(image.pixel(x, y));
                if (std::abs(seen - expected) > 12)
                    QFAIL(
                        qPrintable(QStringLiteral("at %1,%2: %3, expected %4").arg(x).arg(y).arg(seen).arg(expected)));
            }
        }
    }
};

QTEST_MAIN(TstQrDecoder)
#include "tst_qrdecoder.moc"
