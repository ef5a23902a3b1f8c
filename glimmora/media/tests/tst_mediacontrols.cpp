// The shared building blocks of every page, driven through real QML.
#include "FakeHttpServer.h"
#include "ScreenHarness.h"

#include <QBuffer>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using glimmora::testing::FakeHttpServer;
using glimmora::testing::ScreenHarness;
using glimmora::testing::ScriptedResponse;
using namespace Qt::StringLiterals;

class MediaControlsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    static qreal backgroundAlpha(ScreenHarness& screen, const QString& button)
    {
        auto* item = screen.findItem(button);
        auto* background = item ? item->property("background").value<QQuickItem*>() : nullptr;
        return background ? background->property("color").value<QColor>().alphaF() : -1;
    }

private slots:
    void goldButtonPressedLightensTheCapsule()
    {
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/GoldButtonFixture.qml"_s)));
        QVERIFY(qAbs(backgroundAlpha(screen, u"gold"_s) - 0.9) < 0.001);
        QVERIFY(screen.press(u"gold"_s));
        QVERIFY(qAbs(backgroundAlpha(screen, u"gold"_s) - 0.6) < 0.001);
        QCOMPARE(screen.page()->property("clicks").toInt(), 0);
        QVERIFY(screen.release(u"gold"_s));
        QVERIFY(qAbs(backgroundAlpha(screen, u"gold"_s) - 0.9) < 0.001);
        QCOMPARE(screen.page()->property("clicks").toInt(), 1);
    }

    void goldButtonIsItsLabelPlusPadding()
    {
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/GoldButtonFixture.qml"_s)));
        auto* button = screen.findItem(u"gold"_s);
        QVERIFY(button);
        auto* label = button->property("contentItem").value<QQuickItem*>();
        QVERIFY(label);
        QCOMPARE(button->width(), label->implicitWidth() + 36);
        QCOMPARE(button->height(), label->implicitHeight() + 20);
        QVERIFY(button->width() < 200); // not stretched to the column

        // With an icon the label keeps it, drawn in black like the text.
        auto* withIcon = screen.findItem(u"goldIcon"_s);
        QVERIFY(withIcon);
        QVERIFY(screen.isShown(u"goldButtonIcon"_s) || withIcon->findChild<QQuickItem*>(u"goldButtonIcon"_s));
        auto* icon = withIcon->findChild<QQuickItem*>(u"goldButtonIcon"_s);
        QVERIFY(icon && icon->isVisible());
        QCOMPARE(icon->property("color").value<QColor>(), QColor(Qt::black));
        QVERIFY(!icon->property("text").toString().isEmpty());

        QVERIFY(!screen.isEnabled(u"goldDisabled"_s));
        QCOMPARE(screen.findItem(u"goldDisabled"_s)->opacity(), 0.4);
    }

    void remotePhotoDecodesAtTheDrawnSize()
    {
        // A 12 MP photo in a 110-point cell.
        QImage big(4000, 3000, QImage::Format_RGB32);
        big.fill(QColor(200, 120, 40));
        const QString path = dir_.filePath(u"big.jpg"_s);
        QVERIFY(big.save(path, "JPEG", 80));

        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/RemotePhotoFixture.qml"_s),
                            {{u"photoUrl"_s, QUrl::fromLocalFile(path)}}));
        auto* photo = screen.findItem(u"photo"_s);
        QVERIFY(photo);
        QVERIFY(screen.waitUntil([&] { return photo->property("phase").toString() != u"loading"_s; }));
        QCOMPARE(photo->property("phase").toString(), u"loaded"_s);
        auto* image = screen.findItem(u"remotePhotoImage"_s);
        // The decoded image is at most the drawn size ...
        QVERIFY2(image->implicitWidth() <= 110 && image->implicitHeight() <= 110,
                 qPrintable(u"decoded at %1x%2"_s.arg(image->implicitWidth()).arg(image->implicitHeight())));
        // ... and fits the cell keeping the 4:3 aspect, not cropped.
        QCOMPARE(image->width(), 110.0);
        QVERIFY(qAbs(image->height() - 82.5) < 1.0);
        QVERIFY(qAbs(image->y() + image->height() / 2 - 55.0) <= 0.5); // centred
        QVERIFY(screen.isShown(u"remotePhotoImage"_s));
        QVERIFY(!screen.isShown(u"remotePhotoBusy"_s));
        QVERIFY(!screen.isShown(u"remotePhotoFailed"_s));
    }

    void remotePhotoShowsThePhotoIconWhenItFails_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing") << u"missing.jpg"_s << QByteArray();
        QTest::newRow("not an image") << u"page.jpg"_s << QByteArray("<html>502 Bad Gateway</html>");
    }

    void remotePhotoShowsThePhotoIconWhenItFails()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        const QString path = dir_.filePath(fileName);
        if (!content.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/RemotePhotoFixture.qml"_s),
                            {{u"photoUrl"_s, QUrl::fromLocalFile(path)}}));
        auto* photo = screen.findItem(u"photo"_s);
        QVERIFY(screen.waitUntil([&] { return photo->property("phase").toString() != u"loading"_s; }));
        QCOMPARE(photo->property("phase").toString(), u"failed"_s);
        QVERIFY(screen.isShown(u"remotePhotoFailed"_s));
        QVERIFY(!screen.isShown(u"remotePhotoImage"_s));
        QVERIFY(!screen.isShown(u"remotePhotoBusy"_s));
    }

    void remotePhotoSpinnerStandsOutWhileLoading()
    {
        FakeHttpServer server;
        QVERIFY(server.listen());
        ScriptedResponse held = ScriptedResponse::raw(404, "");
        held.hold = true;
        server.onPath(u"/zelvo/photo.php"_s, held);
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/RemotePhotoFixture.qml"_s),
                            {{u"photoUrl"_s, QUrl(server.baseUrl() + u"photo.php?id=1&t=x"_s)}}));
        QVERIFY(screen.waitUntil([&] { return server.heldCount() == 1; }));
        auto* photo = screen.findItem(u"photo"_s);
        QCOMPARE(photo->property("phase").toString(), u"loading"_s);
        QVERIFY(screen.isShown(u"remotePhotoBusy"_s));
        QVERIFY(!screen.isShown(u"remotePhotoFailed"_s));

        // On the black page the control's own dark grey is all but
        // invisible: a cell that is loading would look empty.
        const QImage shot = screen.grab();
        const qreal dpr = shot.devicePixelRatio();
        const QRect area =
            QRectF(photo->mapToScene(QPointF(0, 0)) * dpr, photo->size() * dpr).toRect().intersected(shot.rect());
        int brightest = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                brightest = std::max(brightest, qGray(shot.pixel(x, y)));
        QVERIFY2(brightest >= 100, qPrintable(u"brightest grey %1"_s.arg(brightest)));
        server.releaseHeld();
    }

    void remotePhotoOverHttp_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<QString>("phase");
        QTest::newRow("photo") << 200 << true << u"loaded"_s;
        QTest::newRow("error status") << 404 << false << u"failed"_s;
        QTest::newRow("error status with a photo body") << 403 << true << u"failed"_s;
        QTest::newRow("not an image") << 200 << false << u"failed"_s;
    }

    void remotePhotoOverHttp()
    {
        QFETCH(int, status);
        QFETCH(bool, jpeg);
        QFETCH(QString, phase);
        QByteArray body = "<html>nope</html>";
        if (jpeg) {
            QImage photo(1200, 1600, QImage::Format_RGB32);
            photo.fill(QColor(40, 120, 200));
            QBuffer buffer(&body);
            body.clear();
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(photo.save(&buffer, "JPEG", 80));
        }
        FakeHttpServer server;
        QVERIFY(server.listen());
        server.onPath(u"/zelvo/photo.php"_s, ScriptedResponse::raw(status, body, jpeg ? "image/jpeg" : "text/html"));
        const QUrl url(server.baseUrl() + u"photo.php?id=7&t=g%C3%BCltig"_s);

        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/RemotePhotoFixture.qml"_s), {{u"photoUrl"_s, url}}));
        auto* photo = screen.findItem(u"photo"_s);
        QVERIFY(screen.waitUntil([&] { return photo->property("phase").toString() != u"loading"_s; }));
        QCOMPARE(photo->property("phase").toString(), phase);
        QCOMPARE(screen.isShown(u"remotePhotoFailed"_s), phase == u"failed"_s);
        if (phase == u"loaded"_s) {
            auto* image = screen.findItem(u"remotePhotoImage"_s);
            QVERIFY(image->implicitWidth() <= 110 && image->implicitHeight() <= 110);
            QCOMPARE(image->height(), 110.0); // portrait: fits by height
        }
        // Fetched as given, without any token header.
        QCOMPARE(server.requests().size(), 1);
        const auto request = server.requests().first();
        QCOMPARE(request.target, QByteArray("/zelvo/photo.php?id=7&t=g%C3%BCltig"));
        QVERIFY(request.header("x-device-token").isEmpty());
        QVERIFY(request.header("x-admin-token").isEmpty());
    }

    void sheetShowsThePageAndClosesOnItsRequest()
    {
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/SheetFixture.qml"_s)));
        QObject* root = screen.page();
        QVERIFY(!screen.isShown(u"modalSheet"_s));
        QVariant ok;
        const QVariantMap props{{u"greeting"_s, u"hallo"_s}};
        QMetaObject::invokeMethod(root, "show", Q_RETURN_ARG(QVariant, ok),
                                  Q_ARG(QVariant, u"qrc:/media-tests/SheetPage.qml"_s), Q_ARG(QVariant, props));
        screen.settle();
        QVERIFY(ok.toBool());
        QVERIFY(screen.isShown(u"modalSheet"_s));
        QCOMPARE(screen.text(u"greeting1"_s), u"hallo"_s);

        // A pushed page asking to close goes back to the first page.
        QVERIFY(screen.tap(u"pushPage1"_s));
        QCOMPARE(screen.text(u"greeting2"_s), u"zweite"_s);
        QVERIFY(screen.tap(u"closePage2"_s));
        QVERIFY(!screen.tryFind(u"greeting2"_s) || !screen.isShown(u"greeting2"_s));
        QVERIFY(screen.isShown(u"greeting1"_s));
        QCOMPARE(root->property("dismissals").toInt(), 0);

        // The first page asking to close closes the sheet.
        QVERIFY(screen.tap(u"closePage1"_s));
        QVERIFY(!screen.isShown(u"modalSheet"_s));
        QCOMPARE(root->property("dismissals").toInt(), 1);
        QVERIFY(screen.tap(u"underneath"_s));
    }

    void sheetCloseButtonAndMissingPage()
    {
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/SheetFixture.qml"_s)));
        QObject* root = screen.page();
        QVariant ok;
        QMetaObject::invokeMethod(root, "show", Q_RETURN_ARG(QVariant, ok),
                                  Q_ARG(QVariant, u"qrc:/media-tests/SheetPage.qml"_s), Q_ARG(QVariant, QVariantMap{}));
        screen.settle();
        QVERIFY(screen.isShown(u"sheetCloseButton"_s));
        QVERIFY(screen.tap(u"sheetCloseButton"_s));
        QVERIFY(!screen.isShown(u"modalSheet"_s));
        QCOMPARE(root->property("dismissals").toInt(), 1);

        // A page that is not there yet: nothing opens, nothing crashes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ModalSheet: cannot show .*NoSuchPage"_s));
        QMetaObject::invokeMethod(root, "show", Q_RETURN_ARG(QVariant, ok),
                                  Q_ARG(QVariant, u"qrc:/Glimmora/Nowhere/NoSuchPage.qml"_s),
                                  Q_ARG(QVariant, QVariantMap{}));
        screen.settle();
        QVERIFY(!ok.toBool());
        QVERIFY(!screen.isShown(u"modalSheet"_s));
        QCOMPARE(root->property("failures").toInt(), 1);
        QCOMPARE(root->property("dismissals").toInt(), 1);
    }
};

QTEST_MAIN(MediaControlsTest)
#include "tst_mediacontrols.moc"
