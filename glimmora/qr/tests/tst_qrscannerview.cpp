// QrScannerView on screen: without a camera it is a black area that never
// reports, the page's handler gets what the controller reports, and the
// camera thread ends when the view goes.
#include "CameraFeed.h"
#include "FakeTimeSource.h"
#include "TestContext.h"
#include "QrCode.h"
#include "QrImage.h"
#include "ScannerController.h"
#include "ScreenHarness.h"

#include <QTest>

using namespace glimmora;

class TstQrScannerView : public QObject {
    Q_OBJECT

private slots:
    void withoutACameraIsABlackAreaThatNeverReports()
    {
        testing::TestContext t;
        {
            testing::ScreenHarness screen;
            screen.setPageContext(&t.context());
            QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/qr-tests/ScannerHost.qml"))));
            auto* controller = qobject_cast<ScannerController*>(screen.find(QStringLiteral("scannerController")));
            QVERIFY(controller);
            QVERIFY(controller->previewSink());
            QVERIFY(controller->session());
            QVERIFY(screen.waitUntil([&] { return controller->session()->state() == CameraFeed::State::Unavailable; },
                                     10'000));

            QVERIFY(screen.isShown(QStringLiteral("scannerView")));
            const QImage shot = screen.grab();
            const qreal dpr = shot.devicePixelRatio();
            for (QPoint p : {QPoint(30, 30), QPoint(195, 160), QPoint(360, 290)})
                QCOMPARE(shot.pixelColor((QPointF(p) * dpr).toPoint()), QColor(Qt::black));
            QCOMPARE(screen.page()->property("codes").toInt(), 0);
        }
        // The view is gone: its camera thread closes by itself.
        QCOMPARE(t.context().cameraThreads().started(), 1);
        QVERIFY(t.context().cameraThreads().waitForAll(10'000));
    }

    void reportsReachThePageHandler()
    {
        testing::TestContext t;
        testing::ScreenHarness screen;
        screen.setPageContext(&t.context());
        QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/qr-tests/ScannerHost.qml"))));
        auto* controller = qobject_cast<ScannerController*>(screen.find(QStringLiteral("scannerController")));
        QVERIFY(controller);

        const QString link = QStringLiteral("https://host/zelvo/#/g/Ab12Cd34Ef56Gh78");
        controller->handleDetections({CodeDetection::qr(link)});
        controller->handleDetections({CodeDetection::qr(link)});
        QCOMPARE(screen.page()->property("lastCode").toString(), link);
        QCOMPARE(screen.page()->property("codes").toInt(), 1);
    }

    void codeImageIsDrawnSharpAtItsFrameSize()
    {
        testing::ScreenHarness screen;
        QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/qr-tests/ScannerHost.qml"))));
        auto* code = qobject_cast<QrImage*>(screen.find(QStringLiteral("galleryCode")));
        QVERIFY(code && code->available());
        QVERIFY(screen.isShown(QStringLiteral("galleryCode")));
        const QImage shot = screen.grab();
        const qreal dpr = shot.devicePixelRatio();
        // Only black and white inside the tile: no smoothing between modules.
        const QRect tile(QPoint(20, 320) * dpr, QSize(96, 96) * dpr);
        int black = 0;
        for (int y = tile.top(); y <= tile.bottom(); ++y) {
            for (int x = tile.left(); x <= tile.right(); ++x) {
                const int grey = qGray(shot.pixel(x, y));
                QVERIFY2(grey == 0 || grey == 255,
                         qPrintable(QStringLiteral("grey %1 at %2,%3").arg(grey).arg(x).arg(y)));
                black += grey == 0;
            }
        }
        QVERIFY(black > tile.width() * tile.height() / 5);
        // The top left corner is quiet zone, then the finder pattern.
        QCOMPARE(qGray(shot.pixel(tile.topLeft())), 255);
    }
};

QTEST_MAIN(TstQrScannerView)
#include "tst_qrscannerview.moc"
