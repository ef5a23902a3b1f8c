// A postcard end to end against the demo stand (cards in test mode), driven
// through the pages as a visitor would: the selfie page from the kiosk's
// code to its done view, the robot's photo for the job, a tap on "Als
// Postkarte versenden", a text the server fits, an address, the order's
// GiroCode read back from the screen, an operator's payment and the
// confirmation within one status period.
#include "AppContext.h"
#include "CardFlowView.h"
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "SelfieView.h"
#include "TokenStore.h"
#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <ZXing/ReadBarcode.h>

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::solidJpeg;
using glimmora::testing::ZelvoServerFixture;

namespace {

const QUrl selfiePage(QStringLiteral("qrc:/Glimmora/Selfie/SelfiePage.qml"));

// The QR code on the screen, decoded.
QString decode(const QImage& shot)
{
    const QImage image = shot.convertToFormat(QImage::Format_Grayscale8);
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

        QTemporaryDir settings;
        AppContext::Parts parts;
        parts.credentials = makeMemoryBackend();
        parts.settingsFile = settings.filePath(QStringLiteral("settings.ini"));
        AppContext context(std::move(parts));
        context.instance().setBaseUrl(server.baseUrl());

        ScreenHarness screen;
        QVERIFY(screen.load(selfiePage, {{QStringLiteral("context"), QVariant::fromValue<QObject*>(&context)}}));
        auto* selfie = qobject_cast<SelfieView*>(screen.find(QStringLiteral("selfieView")));
        QVERIFY(selfie);

        // The kiosk's code typed into the selfie page; the robot's photo for the job.
        const QMap<QByteArray, QByteArray> robot{{"X-Device-Token", server.robotToken().toUtf8()}};
        const QString code = server.get(QStringLiteral("robot_poll"), {}, robot)
                                 .json.value(QStringLiteral("selfie_code"))
                                 .toObject()
                                 .value(QStringLiteral("code"))
                                 .toString();
        QCOMPARE(code.size(), 6);
        QVERIFY(screen.type(QStringLiteral("codeField"), code));
        QVERIFY(screen.tap(QStringLiteral("startButton")));
        QVERIFY(screen.waitUntil([&] { return selfie->hasJob(); }, 10000));
        qint64 photoId = -1;
        QTRY_VERIFY_WITH_TIMEOUT(
            (photoId = qint64(server
                                  .upload(QStringLiteral("robot_upload"), solidJpeg({640, 480}, QColor(200, 60, 40)),
                                          server.robotToken().toUtf8(),
                                          {{QStringLiteral("job"), selfie->jobId()},
                                           {QStringLiteral("visitor_token"), selfie->visitorToken()}})
                                  .json.value(QStringLiteral("photo_id"))
                                  .toDouble(-1))) > 0,
            10000);

        // The done view offers the postcard once the server says the card can be made.
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("cardButton")); }, 10000));
        QCOMPARE(screen.text(QStringLiteral("cardButton")), QStringLiteral("Als Postkarte versenden"));
        QVERIFY(screen.tap(QStringLiteral("cardButton")));
        auto* card = qobject_cast<CardFlowView*>(screen.find(QStringLiteral("cardFlowView")));
        QVERIFY(card);
        QCOMPARE(card->photoId(), int(photoId));
        QVERIFY(screen.waitUntil([&] { return card->orderId().has_value(); }, 10000));
        QVERIFY2(!card->hasError(), qPrintable(card->errorText()));

        QVERIFY(screen.type(QStringLiteral("contentEditor"), QStringLiteral("Frohe Weihnachten vom Markt!")));
        QVERIFY(screen.waitUntil([&] { return screen.isEnabled(QStringLiteral("continueButton")); }, 10000));
        QCOMPARE(screen.text(QStringLiteral("fitText")).left(6), QStringLiteral("Passt "));
        QVERIFY(screen.tap(QStringLiteral("continueButton")));
        QVERIFY(screen.type(QStringLiteral("nameField"), QStringLiteral("Oma Erna")));
        QVERIFY(screen.type(QStringLiteral("streetField"), QStringLiteral("Lindenweg 3")));
        QVERIFY(screen.type(QStringLiteral("zipField"), QStringLiteral("53111")));
        QVERIFY(screen.type(QStringLiteral("cityField"), QStringLiteral("Bonn")));
        QVERIFY(screen.tap(QStringLiteral("orderButton")));
        QVERIFY(screen.waitUntil([&] { return card->step() == CardFlowView::Step::payment && !card->busy(); }, 10000));
        QVERIFY2(!card->hasError(), qPrintable(card->errorText()));
        QVERIFY(card->config()->isTest);
        QVERIFY(screen.isShown(QStringLiteral("testNotice")));

        // The demo stand has a bank account: the GiroCode is the first tab,
        // and what the screen shows decodes to the server's payload.
        QVERIFY(card->config()->payReady);
        QVERIFY(card->order()->epc.has_value());
        QVERIFY(screen.isShown(QStringLiteral("giroQr")));
        const QString decoded = decode(screen.grab());
        QCOMPARE(decoded, *card->order()->epc);
        // The code transfers this order's price to this order's reference,
        // as the operator's own view of the order has them.
        const QString orderId = QString::number(*card->orderId());
        const QString shown = server.runCommand({QStringLiteral("cards"), QStringLiteral("show"), orderId});
        const auto price = QRegularExpression(QStringLiteral("\\n  price: (\\S+) EUR\\n")).match(shown);
        const auto reference = QRegularExpression(QStringLiteral("\\n  reference: (RF\\w+)\\n")).match(shown);
        QVERIFY2(price.hasMatch() && reference.hasMatch(), qPrintable(shown));
        const QStringList giro = decoded.split(QLatin1Char('\n'));
        QCOMPARE(giro.value(0), QStringLiteral("BCD"));
        QCOMPARE(giro.value(7), QStringLiteral("EUR") + price.captured(1));
        QCOMPARE(giro.value(9), reference.captured(1));
        screen.savePng(QStringLiteral("postcard-road-girocode.png"));

        // Nothing but the operator pays it: the stand's test clock stands
        // still, so test mode's automatic payment never comes due.
        const auto before = server.get(
            QStringLiteral("card_status"),
            {{QStringLiteral("order_id"), orderId}, {QStringLiteral("visitor_token"), selfie->visitorToken()}});
        QCOMPARE(before.json.value(QStringLiteral("state")).toString(), QStringLiteral("ordered"));

        int exitCode = -1;
        server.runCommand({QStringLiteral("cards"), QStringLiteral("paid"), QString::number(*card->orderId())}, {},
                          &exitCode);
        QCOMPARE(exitCode, 0);
        // The print takes up to a second; the next status check comes within 4 s.
        QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("sentStep")); },
                                 CardFlowView::statusIntervalMs + 1500));
        QCOMPARE(card->step(), CardFlowView::Step::sent);
    }
};

QTEST_MAIN(CardRoadTest)
#include "tst_cardroad.moc"
