#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "PhotoWidthUrl.h"
#include "WebLinks.h"
#include "ZelvoClient.h"

#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QUrlQuery>
#include <QtTest>

using namespace glimmora;

namespace {

// The settings as every earlier version of the app wrote them: an
// installed app keeps its chosen instance.
QSettings settings() { return QSettings(QStringLiteral("Glimmora"), QStringLiteral("glimmora")); }

} // namespace

class InstanceConfigTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Keeps QSettings off the user's own files.
        QStandardPaths::setTestModeEnabled(true);
    }

    void init()
    {
        QSettings s = settings();
        s.clear();
        s.sync();
    }

    void builtInInstances()
    {
        const QUrl production(InstanceConfig::productionBaseUrl());
        const QUrl test(InstanceConfig::testBaseUrl());
        QCOMPARE(production.scheme(), QStringLiteral("https"));
        QCOMPARE(production.path(), QStringLiteral("/zelvo/"));
        QCOMPARE(test.scheme(), QStringLiteral("https"));
        QCOMPARE(test.path(), QStringLiteral("/test/zelvo/"));
        QVERIFY(!production.host().isEmpty());
        QCOMPARE(test.host(), production.host());
    }

    void firstStartUsesProductionAndStoresNothing()
    {
        InstanceConfig config(InstanceConfig::userSettingsFile());
        QCOMPARE(config.baseUrl(), InstanceConfig::productionBaseUrl());
        QVERIFY(!settings().contains(InstanceConfig::settingsKey));
    }

    void storedEmptyTextGivesProduction()
    {
        settings().setValue(InstanceConfig::settingsKey, QString());
        InstanceConfig config(InstanceConfig::userSettingsFile());
        QCOMPARE(config.baseUrl(), InstanceConfig::productionBaseUrl());
        QCOMPARE(settings().value(InstanceConfig::settingsKey).toString(), QString());
    }

    void storedTextIsKeptUnchanged()
    {
        settings().setValue(InstanceConfig::settingsKey, QStringLiteral("  http://10.0.0.2/z "));
        InstanceConfig config(InstanceConfig::userSettingsFile());
        QCOMPARE(config.baseUrl(), QStringLiteral("  http://10.0.0.2/z "));
    }

    // The kiosk's and the display's QR code: a base typed without its
    // closing "/" must not run the path into the folder's name.
    void selfieLinkJoinsThePathLikeEveryOther_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("with slash") << QStringLiteral("http://192.168.1.5/zelvo/");
        QTest::newRow("without slash") << QStringLiteral("http://192.168.1.5/zelvo");
    }
    void selfieLinkJoinsThePathLikeEveryOther()
    {
        QFETCH(QString, base);
        InstanceConfig config(InstanceConfig::userSettingsFile());
        config.setBaseUrl(base);
        QCOMPARE(selfieWebLink(config, QStringLiteral("482913")),
                 QStringLiteral("http://192.168.1.5/zelvo/selfie.html#/s/482913"));
    }

    void choiceSurvivesRestart()
    {
        {
            InstanceConfig config(InstanceConfig::userSettingsFile());
            config.setBaseUrl(InstanceConfig::testBaseUrl());
        }
        InstanceConfig restarted(InstanceConfig::userSettingsFile());
        QCOMPARE(restarted.baseUrl(), InstanceConfig::testBaseUrl());
    }

    void everyWriteNotifiesAndStores()
    {
        InstanceConfig config(InstanceConfig::userSettingsFile());
        QSignalSpy changed(&config, &InstanceConfig::baseUrlChanged);
        config.setBaseUrl(InstanceConfig::productionBaseUrl());
        QCOMPARE(changed.count(), 1);
        // Also the unchanged default becomes a stored choice.
        QCOMPARE(settings().value(InstanceConfig::settingsKey).toString(), InstanceConfig::productionBaseUrl());
        config.setBaseUrl(InstanceConfig::productionBaseUrl());
        QCOMPARE(changed.count(), 2);
        config.setBaseUrl(QStringLiteral("http://a"));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(config.baseUrl(), QStringLiteral("http://a"));
        QCOMPARE(settings().value(InstanceConfig::settingsKey).toString(), QStringLiteral("http://a"));
    }

    void trailingSlash_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("photo");
        QTest::newRow("with slash") << "https://h.example/zelvo/"
                                    << "https://h.example/zelvo/api.php?action=health"
                                    << "https://h.example/zelvo/photo.php?id=42&t=abc";
        QTest::newRow("without slash") << "https://h.example/zelvo"
                                       << "https://h.example/zelvo/api.php?action=health"
                                       << "https://h.example/zelvo/photo.php?id=42&t=abc";
        QTest::newRow("port, no path") << "http://127.0.0.1:8080"
                                       << "http://127.0.0.1:8080/api.php?action=health"
                                       << "http://127.0.0.1:8080/photo.php?id=42&t=abc";
    }

    void trailingSlash()
    {
        QFETCH(QString, base);
        QFETCH(QString, action);
        QFETCH(QString, photo);
        InstanceConfig config(InstanceConfig::userSettingsFile());
        config.setBaseUrl(base);
        testing::FakeTimeSource time;
        ClockSync clock(time);
        ZelvoClient client(config, clock, time);
        QCOMPARE(client.actionUrl(QStringLiteral("health")).toString(QUrl::FullyEncoded), action);
        QCOMPARE(config.photoUrl(42, QStringLiteral("abc")).toString(QUrl::FullyEncoded), photo);
    }

    void photoUrlEncodesWhatCannotStandInAQuery()
    {
        InstanceConfig config(InstanceConfig::userSettingsFile());
        config.setBaseUrl(QStringLiteral("https://h.example/zelvo/"));
        const QString typed = QStringLiteral("ab c&t=x#ü+");
        const QUrl url = config.photoUrl(7, typed);
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral("https://h.example/zelvo/photo.php?id=7&t=ab%20c%26t%3Dx%23%C3%BC%2B"));
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded), typed);
        QCOMPARE(query.queryItemValue(QStringLiteral("id")), QStringLiteral("7"));
        QCOMPARE(config.photoUrl(-3, QStringLiteral("t")).toString(),
                 QStringLiteral("https://h.example/zelvo/photo.php?id=-3&t=t"));
    }

    void photoUrlForWidthAsksForDrawnPixels_data()
    {
        QTest::addColumn<qreal>("drawn");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QString>("w"); // empty: no w at all
        QTest::newRow("grid cell, ratio 1") << 114.0 << 1.0 << "114";
        QTest::newRow("retina: pixels, not points") << 114.0 << 3.0 << "342";
        QTest::newRow("fractions round up") << 110.5 << 3.0 << "332";
        QTest::newRow("float noise above a whole pixel") << 100.0000000001 << 2.0 << "200";
        QTest::newRow("larger than the server takes") << 6000.0 << 3.0 << "10000";
        QTest::newRow("not laid out yet") << 0.0 << 2.0 << "";
        QTest::newRow("not a number") << qQNaN() << 2.0 << "";
    }

    void photoUrlForWidthAsksForDrawnPixels()
    {
        QFETCH(qreal, drawn);
        QFETCH(qreal, ratio);
        QFETCH(QString, w);
        InstanceConfig config(InstanceConfig::userSettingsFile());
        config.setBaseUrl(QStringLiteral("https://h.example/zelvo/"));
        const QUrl base = config.photoUrl(7, QStringLiteral("a+b&c"));
        const QString encoded = QStringLiteral("https://h.example/zelvo/photo.php?id=7&t=a%2Bb%26c");
        QCOMPARE(base.toString(QUrl::FullyEncoded), encoded);
        const QUrl url = photoUrlForWidth(base, drawn, ratio);
        // The token reaches the server exactly as photoUrl encoded it.
        QCOMPARE(url.toString(QUrl::FullyEncoded), w.isEmpty() ? encoded : encoded + QStringLiteral("&w=") + w);
    }

    void changeTakesEffectForLaterUrls()
    {
        InstanceConfig config(InstanceConfig::userSettingsFile());
        testing::FakeTimeSource time;
        ClockSync clock(time);
        ZelvoClient client(config, clock, time);
        const QUrl before = client.actionUrl(QStringLiteral("health"));
        config.setBaseUrl(InstanceConfig::testBaseUrl());
        QCOMPARE(before, QUrl(InstanceConfig::productionBaseUrl() + "api.php?action=health"));
        QCOMPARE(client.actionUrl(QStringLiteral("health")),
                 QUrl(InstanceConfig::testBaseUrl() + "api.php?action=health"));
    }
};

QTEST_GUILESS_MAIN(InstanceConfigTest)
#include "tst_instanceconfig.moc"
