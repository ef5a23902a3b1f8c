// The photographer's phone against a real zelvo-server: registration with
// the stand's invite, an upload, a kill -9 of the server with a photo
// waiting, and its retry once the server is back, filed exactly once.
#include "InstanceConfig.h"
#include "PhotographerView.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "ZelvoServerFixture.h"

#include <QJsonArray>
#include <QtTest>

using namespace glimmora;
using glimmora::testing::TestContext;
using glimmora::testing::ZelvoServerFixture;

class PhotographerRoadTest : public QObject {
    Q_OBJECT
private slots:
    void registerUploadAndSurviveAServerKill();
};

namespace {

QImage sample(QColor colour)
{
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

qsizetype galleryPhotos(ZelvoServerFixture& server)
{
    return server.get(QStringLiteral("gallery_status"), {{QStringLiteral("token"), server.currentGalleryToken()}})
        .json.value(QStringLiteral("photos"))
        .toArray()
        .size();
}

} // namespace

void PhotographerRoadTest::registerUploadAndSurviveAServerKill()
{
    ZelvoServerFixture server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TestContext t;
    t.context().instance().setBaseUrl(server.baseUrl());
    t.context().client().setTimeoutMs(3000);

    auto view = t.make<PhotographerView>();
    view->setRegToken(server.photographerInvite());
    view->setDevName(QStringLiteral("Quibs Handy"));
    view->registerDevice();
    QTRY_VERIFY_WITH_TIMEOUT(view->registered(), 10000);
    QVERIFY(!t.context().tokens().load(TokenKind::device).value_or(QString()).isEmpty());

    view->takeImage(sample(Qt::red));
    QTRY_VERIFY_WITH_TIMEOUT(view->hasLastShot(), 10000);
    QCOMPARE(galleryPhotos(server), 1);

    server.killServer();
    view->takeImage(sample(Qt::blue));
    QTRY_VERIFY_WITH_TIMEOUT(view->photos().first().state == PhotographerView::PhotoState::waiting, 10000);
    QCOMPARE(view->waitingCount(), 1);

    QVERIFY2(server.restartServer(), qPrintable(server.errorString()));
    // The retry's back-off runs on the fake clock.
    t.time().advance(120000);
    QTRY_COMPARE_WITH_TIMEOUT(view->waitingCount(), 0, 10000);
    QTRY_VERIFY(view->newestUploaded());
    QVERIFY(!view->hasMessage());
    QCOMPARE(galleryPhotos(server), 2);
}

QTEST_MAIN(PhotographerRoadTest)
#include "tst_photographerroad.moc"
