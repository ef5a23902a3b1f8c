// Transport failures read in German, like the rest of the interface, with
// Qt's translations loaded the way the app loads them.
#include "ApiError.h"
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "AwaitTask.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "PlatformTexts.h"
#include "ZelvoClient.h"

#include <QTemporaryDir>
#include <QTcpServer>
#include <QtTest>

using namespace glimmora;

class PlatformTextsTest : public QObject {
    Q_OBJECT

private slots:
    void refusedConnectionReadsInGerman()
    {
        QVERIFY2(installGermanPlatformTexts(*QCoreApplication::instance()),
                 "Qt's German translations are missing (qt6-translations-l10n)");
        quint16 port = 0;
        {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
        }
        QTemporaryDir settings;
        InstanceConfig config(settings.filePath(QStringLiteral("glimmora.conf")));
        config.setBaseUrl(QStringLiteral("http://127.0.0.1:%1/zelvo/").arg(port));
        testing::FakeTimeSource time;
        ClockSync clock(time);
        ZelvoClient client(config, clock, time);
        try {
            testing::await(client.get(QString::fromLatin1(Endpoints::health))).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.code, QNetworkReply::ConnectionRefusedError);
            QCOMPARE(e.description(), QStringLiteral("Verbindung verweigert"));
        }
    }
};

QTEST_GUILESS_MAIN(PlatformTextsTest)
#include "tst_platformtexts.moc"
