// makeQrImage: the bytes that go in, the size of the symbol and its
// modules, and the texts that give no code; and the QrImage item on it.
#include "QrCode.h"
#include "QrImage.h"

#include <ZXing/ReadBarcode.h>

#include <QSignalSpy>
#include <QTest>

using namespace glimmora;

namespace {

// Reads the image back with ZXing, as a phone camera would.
ZXing::Result readBack(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    return ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setIsPure(true));
}

QByteArray bytesOf(const ZXing::Result& result)
{
    return QByteArray(reinterpret_cast<const char*>(result.bytes().data()), qsizetype(result.bytes().size()));
}

// Modules on a side for a QR version.
int modulesOf(int version) { return 17 + 4 * version; }

} // namespace

class TstQrCode : public QObject {
    Q_OBJECT

private slots:
    void sameTextAndScaleGiveTheSameImage()
    {
        const QString text = QStringLiteral("https://host/zelvo/#/g/Ab12Cd34Ef56Gh78");
        const auto first = makeQrImage(text, 5);
        const auto second = makeQrImage(text, 5);
        QVERIFY(first && second);
        QCOMPARE(*first, *second);
        QVERIFY(*makeQrImage(text + u'x', 5) != *first);
    }

    void encodesTheUtf8BytesUnchanged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("ü") << QStringLiteral("ü");
        QTest::newRow("umlauts and dash") << QStringLiteral("Grüße – Köln, Straße ÄÖÜ");
        QTest::newRow("gallery link") << QStringLiteral("https://host/zelvo/#/g/Ab12Cd34Ef56Gh78");
        QTest::newRow("wifi notice") << QStringLiteral("WIFI:T:WPA;S:Stand;P:geheim;;");
        QTest::newRow("emoji") << QStringLiteral("Danke 📸");
        QTest::newRow("digits only") << QStringLiteral("0123456789");
    }

    void encodesTheUtf8BytesUnchanged()
    {
        QFETCH(QString, text);
        const auto image = makeQrImage(text, 4);
        QVERIFY(image);
        const ZXing::Result result = readBack(*image);
        QVERIFY2(result.isValid(), result.error().msg().c_str());
        QCOMPARE(bytesOf(result), text.toUtf8());
        QVERIFY(!result.hasECI());
        QCOMPARE(QString::fromStdString(result.ecLevel()), QStringLiteral("M"));
    }

    void uUmlautIsTheTwoBytes195And188()
    {
        const ZXing::Result result = readBack(*makeQrImage(QStringLiteral("ü"), 3));
        QCOMPARE(bytesOf(result), QByteArray("\xc3\xbc"));
        QCOMPARE(uchar(bytesOf(result).at(0)), uchar(195));
        QCOMPARE(uchar(bytesOf(result).at(1)), uchar(188));
    }

    // The smallest version at level M that holds the bytes (byte mode):
    // version 1 holds 14 bytes, 2 holds 26, 3 holds 42, 40 holds 2331.
    void usesTheSmallestVersion_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("version");
        QTest::newRow("1 byte") << 1 << 1;
        QTest::newRow("14 bytes") << 14 << 1;
        QTest::newRow("15 bytes") << 15 << 2;
        QTest::newRow("gallery link, 39 bytes") << 39 << 3;
        QTest::newRow("42 bytes") << 42 << 3;
        QTest::newRow("43 bytes") << 43 << 4;
        QTest::newRow("2331 bytes, the most there is") << 2331 << 40;
    }

    void usesTheSmallestVersion()
    {
        QFETCH(int, bytes);
        QFETCH(int, version);
        // Lower-case letters, so no generator could pick a denser mode.
        const auto image = makeQrImage(QString(bytes, u'q'), 1);
        QVERIFY(image);
        QCOMPARE(image->width(), modulesOf(version) + 2 * qrQuietZoneModules);
        QCOMPARE(image->height(), image->width());
    }

    void givesNoneWhenThereIsNoCode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("scale");
        QTest::newRow("2332 bytes") << QString(2332, u'q') << 5;
        QTest::newRow("1166 umlauts are 2332 bytes") << QString(1166, u'ü') << 5;
        QTest::newRow("a long postcard text") << QString(5000, u'x') << 8;
        QTest::newRow("empty text") << QString() << 5;
        QTest::newRow("scale 0") << QStringLiteral("abc") << 0;
        QTest::newRow("negative scale") << QStringLiteral("abc") << -3;
        QTest::newRow("absurd scale") << QStringLiteral("abc") << 100'000;
    }

    void givesNoneWhenThereIsNoCode()
    {
        QFETCH(QString, text);
        QFETCH(int, scale);
        QVERIFY(!makeQrImage(text, scale));
    }

    // Scale 5 is the scale-1 image with every pixel a 5 x 5 block: pure
    // black and white, sharp edges, quiet zone included.
    void scaleGivesSquareBlocksPerModule_data()
    {
        QTest::addColumn<int>("scale");
        QTest::newRow("5") << 5;
        QTest::newRow("8") << 8;
        QTest::newRow("1") << 1;
    }

    void scaleGivesSquareBlocksPerModule()
    {
        QFETCH(int, scale);
        const QString text = QStringLiteral("WIFI:T:WPA;S:Stand;P:geheim;;");
        const QImage modules = *makeQrImage(text, 1);
        const QImage scaled = *makeQrImage(text, scale);
        QCOMPARE(scaled.size(), modules.size() * scale);
        for (int y = 0; y < scaled.height(); ++y) {
            for (int x = 0; x < scaled.width(); ++x) {
                const int grey = qGray(scaled.pixel(x, y));
                QVERIFY(grey == 0 || grey == 255);
                if (grey != qGray(modules.pixel(x / scale, y / scale)))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 differs from its module").arg(x).arg(y)));
            }
        }
        // The quiet zone is white, the finder pattern's corner right inside it black.
        const int quiet = qrQuietZoneModules * scale;
        for (int i = 0; i < quiet; ++i) {
            QCOMPARE(qGray(scaled.pixel(i, i)), 255);
            QCOMPARE(qGray(scaled.pixel(scaled.width() - 1 - i, i)), 255);
        }
        QCOMPARE(qGray(scaled.pixel(quiet, quiet)), 0);
        QCOMPARE(qGray(scaled.pixel(quiet + scale - 1, quiet + scale - 1)), 0);
        QCOMPARE(qGray(scaled.pixel(quiet - 1, quiet)), 255);
    }

    void itemDrawsTheCodeOfItsText()
    {
        QrImage item;
        QSignalSpy availability(&item, &QrImage::availableChanged);
        QVERIFY(!item.available());

        item.setText(QStringLiteral("https://host/zelvo/#/g/Ab12Cd34Ef56Gh78"));
        QVERIFY(item.available());
        QCOMPARE(item.image(), *makeQrImage(item.text(), 5));
        QCOMPARE(item.implicitWidth(), qreal((29 + 8) * 5));
        QCOMPARE(availability.size(), 1);

        item.setPixelsPerModule(8);
        QCOMPARE(item.image(), *makeQrImage(item.text(), 8));
        QCOMPARE(item.implicitHeight(), qreal((29 + 8) * 8));

        item.setText(QString(3000, u'q'));
        QVERIFY(!item.available());
        QVERIFY(item.image().isNull());
        QCOMPARE(item.implicitWidth(), 0.0);
        QCOMPARE(availability.size(), 2);
    }
};

QTEST_MAIN(TstQrCode)
#include "tst_qrcode.moc"
