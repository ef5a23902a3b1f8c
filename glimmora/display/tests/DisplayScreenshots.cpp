// Renders the display screens as PNGs (ctest -L screenshots).
#include "DisplayTestRig.h"
#include "ScreenHarness.h"

#include <QtTest>

using namespace glimmora;
using namespace glimmora::testing;
using namespace Qt::StringLiterals;

namespace {
const QUrl setupPage(u"qrc:/Glimmora/Display/DisplaySetupPage.qml"_s);
const QUrl kioskPage(u"qrc:/Glimmora/Display/DisplayPage.qml"_s);
// A tablet on its side.
constexpr QSize landscape{1024, 768};

// Loaded alone is not enough, because a slot can be loaded and still invisible or in the middle of
// a fade. Full opacity as well means the picture shows a finished photo.
bool settled(ScreenHarness& screen, const char* slot)
{
    return screen.property(slot, "phase") == u"loaded"_s && screen.property(slot, "opacity").toReal() == 1.0;
}
} // namespace

class DisplayScreenshots : public QObject {
    Q_OBJECT
private slots:
    void setupForm()
    {
        TestContext t;
        ScreenHarness screen;
        QVERIFY(screen.load(setupPage, {{"context", QVariant::fromValue(&t.context())}, {"kioskFullScreen", false}}));
        QVERIFY(screen.type("tokenField", u"display-1"_s));
        QVERIFY(!screen.savePng("display-setup.png").isEmpty());
    }

    void waiting()
    {
        TestContext t;
        DisplayStand stand(t);
        ScreenHarness screen;
        QVERIFY(screen.load(
            kioskPage,
            {{"context", QVariant::fromValue(&t.context())}, {"token", u"display-1"_s}, {"fullScreen", false}},
            landscape));
        QVERIFY(screen.waitUntil([&] { return t.server().count(u"display_status"_s) > 0; }));
        QVERIFY(screen.isShown("waitingText"));
        QVERIFY(!screen.savePng("display-waiting.png").isEmpty());
    }

    void photoWithCodesAndTakeover()
    {
        TestContext t;
        DisplayStand stand(t);
        stand.answer = displayAnswer({3, 5, 9});
        ScreenHarness screen;
        QVERIFY(screen.load(
            kioskPage,
            {{"context", QVariant::fromValue(&t.context())}, {"token", u"display-1"_s}, {"fullScreen", false}},
            landscape));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("selfieCodeText") && screen.isShown("wifiTile"); }));
        t.time().advance(16000);
        QVERIFY(screen.waitUntil([&] { return settled(screen, "photoSlot0") || settled(screen, "photoSlot1"); }));
        QVERIFY(screen.waitUntil([&] {
            return screen.property("photoSlot0", "opacity").toReal() +
                screen.property("photoSlot1", "opacity").toReal() ==
                1.0;
        }));
        QVERIFY(!screen.savePng("display-photo-codes.png").isEmpty());

        stand.answer = displayAnswer({3, 5, 9, 12});
        t.time().advance(4000);
        QVERIFY(screen.waitUntil([&] {
            for (const char* slot : {"photoSlot0", "photoSlot1"})
                if (settled(screen, slot) && screen.property(slot, "url").toUrl().toString().contains(u"id=12&"_s))
                    return true;
            return false;
        }));
        QVERIFY(!screen.savePng("display-takeover.png").isEmpty());
    }

    void selfieCodeOverABrightPhoto_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("file");
        QTest::newRow("tablet") << landscape << u"display-selfie-code-bright.png"_s;
        QTest::newRow("phone") << QSize(390, 844) << u"display-selfie-code-phone.png"_s;
    }
    void selfieCodeOverABrightPhoto()
    {
        QFETCH(QSize, size);
        QFETCH(QString, file);
        TestContext t;
        DisplayStand stand(t);
        stand.brightPhotos = true;
        stand.answer = displayAnswer({3});
        ScreenHarness screen;
        QVERIFY(screen.load(
            kioskPage,
            {{"context", QVariant::fromValue(&t.context())}, {"token", u"display-1"_s}, {"fullScreen", false}}, size));
        QVERIFY(screen.waitUntil([&] { return screen.isShown("selfieCodeText") && screen.isShown("wifiTile"); }));
        QVERIFY(screen.waitUntil([&] { return settled(screen, "photoSlot0") || settled(screen, "photoSlot1"); }));
        QVERIFY(!screen.savePng(file).isEmpty());
    }
};

QTEST_MAIN(DisplayScreenshots)
#include "DisplayScreenshots.moc"
