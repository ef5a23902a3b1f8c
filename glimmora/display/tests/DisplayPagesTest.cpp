// The display's pages offscreen against the fake stand: the form turning into
// the kiosk, what the kiosk shows, the photo change without an empty frame,
// and the screen saver held only while the kiosk is up.
#include "DisplayTestRig.h"
#include "DisplayView.h"
#include "ScreenHarness.h"
#include "TokenStore.h"

#include <QtTest>

using namespace glimmora;
using namespace glimmora::testing;
using namespace Qt::StringLiterals;

namespace {
const QUrl setupPage(u"qrc:/Glimmora/Display/DisplaySetupPage.qml"_s);
const QUrl kioskPage(u"qrc:/Glimmora/Display/DisplayPage.qml"_s);
} // namespace

class DisplayPagesTest : public QObject {
    Q_OBJECT
private slots:
    void theFormStartsTheKioskWithTheTrimmedToken()
    {
        TestContext t;
        DisplayStand stand(t);
        FakeScreenAwake& awake = t.screenAwake();
        ScreenHarness screen;
        QVERIFY(screen.load(setupPage, {{"context", QVariant::fromValue(&t.context())}, {"kioskFullScreen", false}}));
        QVERIFY(screen.isShown("setupForm"));
        QVERIFY(screen.type("tokenField", u"  kurz7ab "_s));
        QVERIFY(screen.tap("startKioskButton"));
        QVERIFY(screen.isShown("setupForm"));
        QCOMPARE(awake.held, 0);

        QVERIFY(screen.clear("tokenField"));
        QVERIFY(screen.type("tokenField", u" display-1 "_s));
        QVERIFY(screen.tap("startKioskButton"));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("waitingText"); }));
        QVERIFY(!screen.isShown("setupForm"));
        QCOMPARE(t.context().tokens().load(TokenKind::display), std::optional(u"display-1"_s));
        QCOMPARE(awake.held, 1);
        // The server does not answer yet (500): the kiosk keeps waiting.
        QVERIFY(screen.waitUntil([&] { return t.server().count(u"display_status"_s) > 0; }));
        QVERIFY(screen.isShown("waitingText"));
        QCOMPARE(t.server().requestsFor(u"display_status"_s).first().queryValue(u"token"_s), u"display-1"_s);
    }

    void aMistypedTokenIsRefusedOnTheKioskAndTheSetupComesBack()
    {
        TestContext t;
        DisplayStand stand(t);
        stand.refuseToken = true;
        t.context().tokens().save(TokenKind::robot, u"robot-token"_s);
        t.context().tokens().save(TokenKind::device, u"photographer-token"_s);
        ScreenHarness screen;
        QVERIFY(screen.load(setupPage, {{"context", QVariant::fromValue(&t.context())}, {"kioskFullScreen", false}}));
        QVERIFY(screen.type("tokenField", u"display-tippfehler"_s));
        QVERIFY(screen.tap("startKioskButton"));
        // Not "Warte auf Fotos …" for ever: the first refused poll says so.
        QVERIFY(screen.waitUntil([&] { return screen.isShown("setupForm"); }));
        QCOMPARE(screen.text("checkErrorText"), u"Token ungültig – bitte neu einrichten"_s);
        QCOMPARE(t.context().tokens().load(TokenKind::display), std::nullopt);
        QCOMPARE(t.context().tokens().load(TokenKind::robot), std::optional(u"robot-token"_s));
        QCOMPARE(t.context().tokens().load(TokenKind::device), std::optional(u"photographer-token"_s));
        QVERIFY(screen.tap("showTokenBox"));
        QVERIFY(screen.waitUntil([&] { return screen.property("tokenField", "echoMode").toInt() == 0; }));
        QCOMPARE(screen.property("tokenField", "text").toString(), u"display-tippfehler"_s);
        screen.savePng(u"display-setup-token-refused.png"_s);

        stand.refuseToken = false;
        stand.answer = displayAnswer({3});
        QVERIFY(screen.clear("tokenField"));
        QVERIFY(screen.type("tokenField", u"display-1"_s));
        QVERIFY(screen.tap("startKioskButton"));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("selfieCodeText"); }));
    }

    void aStoredTokenOpensTheKioskAndTheScreenMaySleepOnceItCloses()
    {
        TestContext t;
        DisplayStand stand(t);
        stand.answer = displayAnswer({3, 5, 9});
        t.context().tokens().save(TokenKind::display, u"display-1"_s);
        FakeScreenAwake& awake = t.screenAwake();
        {
            ScreenHarness screen;
            QVERIFY(
                screen.load(setupPage, {{"context", QVariant::fromValue(&t.context())}, {"kioskFullScreen", false}}));
            QVERIFY(!screen.isShown("setupForm"));
            QVERIFY(screen.waitUntil([&] { return screen.isShown("selfieCodeText"); }));
            QCOMPARE(awake.held, 1);
        }
        QCOMPARE(awake.held, 0);
    }

    void atPhoneWidthTheSelfieCodeStaysClearOfTheTiles()
    {
        TestContext t;
        DisplayStand stand(t);
        stand.answer = displayAnswer({3});
        ScreenHarness screen;
        QVERIFY(screen.load(
            kioskPage,
            {{"context", QVariant::fromValue(&t.context())}, {"token", u"display-1"_s}, {"fullScreen", false}},
            QSize(390, 844)));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("selfieCodeText") && screen.isShown("wifiTile"); }));
        const auto sceneRect = [&](const char* name) {
            QQuickItem* item = screen.findItem(name);
            return item->mapRectToScene(item->boundingRect());
        };
        const QRectF code = sceneRect("selfieCodeBox");
        // Bottom right, it sat on the WLAN tile; now at the top, inside the screen.
        QVERIFY(!code.intersects(sceneRect("wifiTile")));
        QVERIFY(!code.intersects(sceneRect("galleryTile")));
        QCOMPARE(code.top(), 16.0);
        QVERIFY(code.left() >= 0 && code.right() <= 390.0);
        // Its own dark backdrop, whatever the photo under it.
        QVERIFY(screen.property("selfieCodeBox", "color").value<QColor>().alphaF() >= 0.6);
    }

    void theKioskShowsThePhotoBothCodesAndTheSelfieCode()
    {
        TestContext t;
        DisplayStand stand(t);
        stand.answer = displayAnswer({3, 5, 9});
        ScreenHarness screen;
        QVERIFY(screen.load(
            kioskPage,
            {{"context", QVariant::fromValue(&t.context())}, {"token", u"display-1"_s}, {"fullScreen", false}},
            QSize(1024, 768)));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("selfieCodeText"); }));
        QCOMPARE(screen.text("selfieCodeText"), u"482913"_s);
        QVERIFY(screen.isShown("galleryTile"));
        QVERIFY(screen.isShown("wifiTile"));
        // A phone without the app scans the selfie page with the current code in its link.
        QVERIFY(screen.isShown("selfieTile"));
        QVERIFY(screen.property("selfieTile", "text").toString().endsWith(u"/selfie.html#/s/482913"_s));
        QCOMPARE(screen.property("selfieTile", "caption").toString(), u"Selfie mit dem Handy"_s);
        QVERIFY(!screen.isShown("waitingText"));
        // Codes bottom left, the selfie code bottom right, apart.
        const QRectF row = screen.findItem("qrRow")->mapRectToScene(screen.findItem("qrRow")->boundingRect());
        const QRectF code =
            screen.findItem("selfieCodeBox")->mapRectToScene(screen.findItem("selfieCodeBox")->boundingRect());
        QCOMPARE(row.left(), 16.0);
        QCOMPARE(code.right(), 1024.0 - 16.0);
        QCOMPARE(code.bottom(), 768.0 - 16.0);
        QVERIFY(code.left() > row.right());
        QVERIFY(code.height() >= 72);

        // Photo 9 is up; the other slot holds 5, the one the slideshow shows next.
        QVERIFY(screen.waitUntil([&] {
            return screen.property("photoSlot0", "phase") == u"loaded"_s &&
                screen.property("photoSlot1", "phase") == u"loaded"_s;
        }));
        auto slotWith = [&](qint64 id) -> QString {
            for (const char* name : {"photoSlot0", "photoSlot1"})
                if (screen.property(name, "url").toUrl().toString().contains(u"id=%1&"_s.arg(id)))
                    return QString::fromLatin1(name);
            return {};
        };
        const QString nine = slotWith(9);
        const QString five = slotWith(5);
        QVERIFY(!nine.isEmpty() && !five.isEmpty());
        // Loaded is not yet shown: the fade-in runs on the real clock, and
        // under load it may still be under way.
        QVERIFY(screen.waitUntil([&] { return screen.property(nine, "opacity").toReal() == 1.0; }));
        QCOMPARE(screen.property(five, "opacity").toReal(), 0.0);

        // The step to 5 needs no new load: the loaded slot fades in at once.
        const int loadsBefore = stand.photoRequests;
        t.time().advance(16000);
        QVERIFY(screen.waitUntil([&] { return screen.property(five, "opacity").toReal() == 1.0; }));
        QCOMPARE(screen.property(five, "phase").toString(), u"loaded"_s);
        // The slot that faded out now loads 3, ahead of time; 5 was not fetched again.
        QVERIFY(screen.waitUntil([&] { return slotWith(3) == nine && screen.property(nine, "phase") == u"loaded"_s; }));
        QCOMPARE(stand.photoRequests, loadsBefore + 1);
    }

    // Over a white photo the captions ("Galerie", "WLAN", "Selfie-Code") are
    // still white on dark: the tiles and the code bring their own backdrop.
    void theCaptionsHoldOverABrightPhoto()
    {
        TestContext t;
        DisplayStand stand(t);
        stand.brightPhotos = true;
        stand.answer = displayAnswer({3});
        ScreenHarness screen;
        QVERIFY(screen.load(
            kioskPage,
            {{"context", QVariant::fromValue(&t.context())}, {"token", u"display-1"_s}, {"fullScreen", false}},
            QSize(1024, 768)));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("wifiTile") && screen.isShown("galleryTile"); }));
        QVERIFY(screen.waitUntil([&] {
            return (screen.property("photoSlot0", "phase") == u"loaded"_s &&
                    screen.property("photoSlot0", "opacity").toReal() == 1.0) ||
                (screen.property("photoSlot1", "phase") == u"loaded"_s &&
                 screen.property("photoSlot1", "opacity").toReal() == 1.0);
        }));
        const QImage shot = screen.grab();
        // The photo itself is bright where no tile is, down to the bottom edge
        // beside the codes.
        QVERIFY(qGray(shot.pixel(shot.width() / 2, shot.height() / 3)) > 230);
        QVERIFY(qGray(shot.pixel(shot.width() / 2, shot.height() - 4)) > 230);
        QList<QQuickItem*> captions;
        const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
            if (item->objectName() == u"qrTileCaption"_s || item->objectName() == u"selfieCodeCaption"_s)
                captions << item;
            for (QQuickItem* child : item->childItems())
                collect(child);
        };
        collect(screen.window()->contentItem());
        QCOMPARE(captions.size(), 4); // gallery, selfie link, Wi-Fi, selfie code
        for (QQuickItem* caption : captions) {
            const QRect r = caption->mapRectToScene(caption->boundingRect()).toAlignedRect().intersected(shot.rect());
            QVERIFY(!r.isEmpty());
            int dark = 0, light = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    (qGray(shot.pixel(x, y)) < 80 ? dark : light) += 1;
            // Mostly the backdrop, with the light letters on it.
            QVERIFY2(dark > 2 * light, qPrintable(caption->property("text").toString()));
            QVERIFY(light > 0);
        }
        QVERIFY(!screen.savePng("display-bright-photo.png").isEmpty());
    }
};

QTEST_MAIN(DisplayPagesTest)
#include "DisplayPagesTest.moc"
