// The display against a real zelvo-server: the stand's display token, a robot
// upload (the stand-in camera's picture) taking over the display with the
// next poll, and that photo's address answering with a picture.
#include "AppContext.h"
#include "ClockSync.h"
#include "DisplayView.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "StandInCameraBackend.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

using namespace glimmora;
using namespace glimmora::testing;
using namespace Qt::StringLiterals;

namespace {

QByteArray standInJpeg(int frame)
{
    const QImage image = StandInCameraBackend::testPattern(QSize(1200, 900), frame);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

QImage fetchImage(const QUrl& url)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    return reply->error() == QNetworkReply::NoError ? QImage::fromData(reply->readAll()) : QImage();
}

} // namespace

class DisplayEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void aRobotUploadTakesOverTheDisplayWithinOnePoll()
    {
        ZelvoServerFixture server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        TestContext t;
        AppContext& context = t.context();
        FakeTimeSource* clock = &t.time();
        context.instance().setBaseUrl(server.baseUrl());

        DisplayView view;
        view.setToken(server.displayToken());
        view.setPhotoWidthPx(1024);
        view.setContext(&context);
        view.complete();
        // The first answer carries the round's gallery code.
        QTRY_VERIFY_WITH_TIMEOUT(view.poll().galleryToken.has_value(), 10000);
        QCOMPARE(*view.poll().galleryToken, server.currentGalleryToken());
        QVERIFY(view.galleryLink().endsWith(u"#/g/"_s + server.currentGalleryToken()));

        for (int frame = 1; frame <= 2; ++frame) {
            const ZelvoServerFixture::Reply up =
                server.upload(u"robot_manual"_s, standInJpeg(frame), server.robotToken().toUtf8());
            QCOMPARE(up.status, 200);
            const qint64 photoId = qint64(up.json.value(u"photo_id"_s).toDouble(-1));
            QVERIFY(photoId > 0);
            QVERIFY(view.current() != std::optional(photoId));
            // Listed once its check passed (within 300 ms, see the server's
            // upload-ack bench); the next poll after that shows it.
            QVERIFY(server.waitForPhoto(photoId));

            clock->advance(DisplayView::pollPeriodMs);
            QTRY_COMPARE_WITH_TIMEOUT(view.current(), std::optional(photoId), 10000);
            QCOMPARE(view.poll().latestId, std::optional(photoId));
            // Held for the takeover: the slideshow tick inside it does not move on.
            clock->advance(DisplayView::slideshowPeriodMs);
            QCOMPARE(view.current(), std::optional(photoId));

            const QImage shown = fetchImage(view.currentUrl());
            QVERIFY2(!shown.isNull(), qPrintable(view.currentUrl().toString()));
            QVERIFY(shown.width() <= 1200);
        }
    }
};

QTEST_MAIN(DisplayEndToEndTest)
#include "DisplayEndToEndTest.moc"
