#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QTcpSocket>
#include <QtTest>

using glimmora::testing::solidJpeg;
using glimmora::testing::ZelvoServerFixture;

class TestZelvoServerFixture : public QObject {
    Q_OBJECT
private slots:
    void startsAnswersAndStops()
    {
        ZelvoServerFixture server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.baseUrl().startsWith(QStringLiteral("http://127.0.0.1:")));
        QVERIFY(server.baseUrl().endsWith(QStringLiteral("/zelvo/")));
        const auto health = server.get(QStringLiteral("health"));
        QCOMPARE(health.status, 200);
        QVERIFY(!health.json.value(QStringLiteral("version")).toString().isEmpty());
        QVERIFY(!server.robotToken().isEmpty());
        QVERIFY(!server.displayToken().isEmpty());
        QVERIFY(!server.photographerInvite().isEmpty());
        QCOMPARE(server.pin().size(), 6);

        const int port = server.port();
        server.stop();
        QVERIFY(!server.isRunning());
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        QVERIFY(!socket.waitForConnected(2000));
    }

    void movesTheServersClock()
    {
        ZelvoServerFixture server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.setServerTimeMs(1'800'000'000'000);
        QCOMPARE(qint64(server.get(QStringLiteral("health")).json.value(QStringLiteral("now_ms")).toDouble()),
                 qint64(1'800'000'000'000));
        server.advanceServerTime(1500);
        QCOMPARE(qint64(server.get(QStringLiteral("health")).json.value(QStringLiteral("now_ms")).toDouble()),
                 qint64(1'800'000'001'500));
    }

    void uploadsAndStartsRounds()
    {
        ZelvoServerFixture server;
        ZelvoServerFixture::Options options;
        options.countdownSeconds = 3;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));
        const QString first = server.currentGalleryToken();
        QVERIFY(first.size() >= 16);
        const qint64 id = server.uploadPhotoAsPhotographer(solidJpeg({48, 32}, QColor(200, 120, 40)));
        QVERIFY(id > 0);
        const auto status = server.get(QStringLiteral("gallery_status"), {{QStringLiteral("token"), first}});
        QCOMPARE(status.json.value(QStringLiteral("photos")).toArray().size(), 1);
        QVERIFY(server.adminNext());
        QVERIFY(server.currentGalleryToken() != first);

        // The countdown from the options reaches the selfie's job.
        const QString code =
            server.get(QStringLiteral("robot_poll"), {}, {{"X-Device-Token", server.robotToken().toUtf8()}})
                .json.value(QStringLiteral("selfie_code"))
                .toObject()
                .value(QStringLiteral("code"))
                .toString();
        const auto session = server.get(QStringLiteral("selfie_begin"), {{QStringLiteral("code"), code}}).json;
        const auto job = server
                             .get(QStringLiteral("selfie_start"),
                                  {{QStringLiteral("session"), session.value(QStringLiteral("session")).toString()}})
                             .json;
        QCOMPARE(job.value(QStringLiteral("countdown")).toInt(), 3);
    }
};

QTEST_GUILESS_MAIN(TestZelvoServerFixture)
#include "tst_zelvoserverfixture.moc"
