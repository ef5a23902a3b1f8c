#include "DisplayText.h"
#include "InstanceConfig.h"
#include "PhotoWidthUrl.h"
#include "QrCode.h"
#include "QrFixtures.h"
#include "QrFrameDecoder.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace glimmora;
using namespace Qt::StringLiterals;

// The texts behind the two codes and the photo addresses; every Wi-Fi payload
// is also put through a QR code and read back with the project's decoder, so
// a payload that does not survive the code fails here.
class DisplayTextTest : public QObject {
    Q_OBJECT
private slots:
    // The instance setting is written where tests write, never to the user's file.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void wifiPayload_data()
    {
        QTest::addColumn<QVariant>("ssid");
        QTest::addColumn<QVariant>("password");
        QTest::addColumn<QVariant>("expected");
        const QVariant none;
        QTest::newRow("plain: exactly the classic payload")
            << QVariant(u"Stand"_s) << QVariant(u"geheim123"_s) << QVariant(u"WIFI:T:WPA;S:Stand;P:geheim123;;"_s);
        QTest::newRow("open network, no password")
            << QVariant(u"Markt Gast"_s) << none << QVariant(u"WIFI:T:nopass;S:Markt Gast;;"_s);
        QTest::newRow("open network, empty password")
            << QVariant(u"Markt"_s) << QVariant(u""_s) << QVariant(u"WIFI:T:nopass;S:Markt;;"_s);
        QTest::newRow("backslash") << QVariant(u"a\\b"_s) << QVariant(u"p\\w\\"_s)
                                   << QVariant(u"WIFI:T:WPA;S:a\\\\b;P:p\\\\w\\\\;;"_s);
        QTest::newRow("semicolon") << QVariant(u"a;b"_s) << QVariant(u";;"_s)
                                   << QVariant(u"WIFI:T:WPA;S:a\\;b;P:\\;\\;;;"_s);
        QTest::newRow("comma") << QVariant(u"a,b"_s) << QVariant(u"1,2"_s)
                               << QVariant(u"WIFI:T:WPA;S:a\\,b;P:1\\,2;;"_s);
        QTest::newRow("colon") << QVariant(u"WIFI:x"_s) << QVariant(u"P:1"_s)
                               << QVariant(u"WIFI:T:WPA;S:WIFI\\:x;P:P\\:1;;"_s);
        QTest::newRow("double quote") << QVariant(u"\"Stand\""_s) << QVariant(u"a\"b"_s)
                                      << QVariant(u"WIFI:T:WPA;S:\\\"Stand\\\";P:a\\\"b;;"_s);
        QTest::newRow("umlauts and emoji stay")
            << QVariant(u"Glühwein 🎄"_s) << QVariant(u"Straße"_s) << QVariant(u"WIFI:T:WPA;S:Glühwein 🎄;P:Straße;;"_s);
        QTest::newRow("empty SSID: no code") << QVariant(u""_s) << QVariant(u"x"_s) << none;
        QTest::newRow("no SSID: no code") << none << QVariant(u"x"_s) << none;
    }
    void wifiPayload()
    {
        QFETCH(QVariant, ssid);
        QFETCH(QVariant, password);
        QFETCH(QVariant, expected);
        auto opt = [](const QVariant& v) { return v.isValid() ? std::optional(v.toString()) : std::nullopt; };
        const std::optional<QString> payload = displayWifiPayload(opt(ssid), opt(password));
        QCOMPARE(payload, opt(expected));
        if (!payload)
            return;
        const std::optional<QImage> code = makeQrImage(*payload, 5);
        QVERIFY(code);
        const CodeDetections seen = QrFrameDecoder::decodeFrame(
            qrfixtures::toVideoFrame(code->convertToFormat(QImage::Format_ARGB32), QVideoFrameFormat::Format_BGRA8888));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.at(0).text, payload);
    }

    void galleryLinkAndPhotoUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("photo");
        QTest::newRow("web folder without slash")
            << u"https://stand.example/zelvo"_s << u"https://stand.example/zelvo#/g/gT1"_s
            << u"https://stand.example/zelvo/photo.php?id=42&t=dispTok1&w=1920"_s;
        QTest::newRow("with slash") << u"https://stand.example/zelvo/"_s << u"https://stand.example/zelvo/#/g/gT1"_s
                                    << u"https://stand.example/zelvo/photo.php?id=42&t=dispTok1&w=1920"_s;
    }
    void galleryLinkAndPhotoUrl()
    {
        QFETCH(QString, base);
        QFETCH(QString, link);
        QFETCH(QString, photo);
        QCOMPARE(displayGalleryLink(base, u"gT1"_s), link);
        QTemporaryDir settingsDir;
        InstanceConfig instance(settingsDir.filePath(u"glimmora.conf"_s));
        instance.setBaseUrl(base);
        QCOMPARE(photoUrlForWidth(instance.photoUrl(42, u"dispTok1"_s), 1920, 1.0).toString(), photo);
    }
};

QTEST_MAIN(DisplayTextTest)
#include "DisplayTextTest.moc"
