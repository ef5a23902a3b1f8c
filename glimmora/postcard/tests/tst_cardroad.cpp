// A postcard end to end against the demo stand (cards in test mode): a selfie
// from the robot, a text the server fits, an address, the order's GiroCode,
// an operator's payment and the confirmation within one status period.
#include "AppContext.h"
#include "CardFlowView.h"
#include "InstanceConfig.h"
#include "QrCode.h"
#include "TokenStore.h"
#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>
#include <ZXing/ReadBarcode.h>

using namespace glimmora;
using glimmora::testing::ZelvoServerFixture;

namespace {

QByteArray jpeg()
{
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

QString decode(const QImage& qr)
{
    const QImage image = qr.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                                int(image.bytesPerLine()));
    const auto result = ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    return result.isValid() ? QString::fromStdString(result.text()) : QString();
}

} // namespace

class CardRoadTest : public QObject {
    Q_OBJECT
private slots:
    void aSelfieBecomesASentCard()
    {
        ZelvoServerFixture server;
        ZelvoServerFixture::Options options;
        options.countdownSeconds = 1;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));

        // The selfie: the kiosk's code, a job, the robot's photo for it.
        const QMap<QByteArray, QByteArray> robot{{"X-Device-Token", server.robotToken().toUtf8()}};
        const QString code = server.get(QStringLiteral("robot_poll"), {}, robot)
                                 .json.value(QStringLiteral("selfie_code")).toObject().value(QStringLiteral("code")).toString();
        const auto session = server.get(QStringLiteral("selfie_begin"), {{QStringLiteral("code"), code}}).json;
        const auto job = server.get(QStringLiteral("selfie_start"),
                                    {{QStringLiteral("session"), session.value(QStringLiteral("session")).toString()}}).json;
        const QString jobId = job.value(QStringLiteral("job")).toString();
        const QString visitor = job.value(QStringLiteral("visitor_token")).toString();
        QVERIFY(!jobId.isEmpty() && !visitor.isEmpty());
        qint64 photoId = -1;
        QTRY_VERIFY_WITH_TIMEOUT(
            (photoId = qint64(server.upload(QStringLiteral("robot_upload"), jpeg(), server.robotToken().toUtf8(),
                                            {{QStringLiteral("job"), jobId}, {QStringLiteral("visitor_token"), visitor}})
                                  .json.value(QStringLiteral("photo_id")).toDouble(-1)))
                > 0,
            10000);
        const auto status = server.get(QStringLiteral("selfie_status"),
                                       {{QStringLiteral("job"), jobId}, {QStringLiteral("visitor_token"), visitor}}).json;
        // What makes the selfie screen offer "Als Postkarte versenden".
        QVERIFY(status.value(QStringLiteral("card_ready")).toBool());

        QTemporaryDir settings;
        AppContext::Parts parts;
        parts.credentials = makeMemoryBackend();
        parts.settingsFile = settings.filePath(QStringLiteral("settings.ini"));
        AppContext context(std::move(parts));
        context.instance().setBaseUrl(server.baseUrl());

        auto view = ScreenModel::make<CardFlowView>(context, int(photoId), visitor);
        QTRY_VERIFY_WITH_TIMEOUT(view->orderId().has_value(), 10000);
        QVERIFY(!view->hasError());
        view->setContent(QStringLiteral("Frohe Weihnachten vom Markt!"));
        QTRY_VERIFY_WITH_TIMEOUT(view->hasFitResult() && !view->fitPending(), 10000);
        QVERIFY(view->fits());
        QVERIFY(view->canContinue());
        view->continueToAddress();
        view->setName(QStringLiteral("Oma Erna"));
        view->setStreet(QStringLiteral("Lindenweg 3"));
        view->setZip(QStringLiteral("53111"));
        view->setCity(QStringLiteral("Bonn"));
        QVERIFY(view->canOrder());
        view->placeOrder();
        QTRY_VERIFY_WITH_TIMEOUT(view->step() == CardFlowView::Step::payment && !view->busy(), 10000);
        QVERIFY2(!view->hasError(), qPrintable(view->errorText()));
        QVERIFY(view->config()->isTest);

        if (view->config()->payReady) {
            QVERIFY(view->order()->epc.has_value());
            QCOMPARE(view->payTab(), 0);
            const auto qr = makeQrImage(*view->order()->epc, 8);
            QVERIFY(qr.has_value());
            QCOMPARE(decode(*qr), *view->order()->epc);
        } else {
            qInfo("the stand has no way to pay set up: no GiroCode to read back");
        }

        int exitCode = -1;
        server.runCommand({QStringLiteral("cards"), QStringLiteral("paid"), QString::number(*view->orderId())}, {},
                          &exitCode);
        QCOMPARE(exitCode, 0);
        // The print takes up to a second; the next status check comes within 4 s.
        QTRY_COMPARE_WITH_TIMEOUT(view->step(), CardFlowView::Step::sent, CardFlowView::statusIntervalMs + 1500);
    }
};

QTEST_GUILESS_MAIN(CardRoadTest)
#include "tst_cardroad.moc"
