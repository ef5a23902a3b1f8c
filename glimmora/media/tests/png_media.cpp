// Renders the shared controls and the icon table, to look at them.
#include "ScreenHarness.h"

#include <QTest>

using glimmora::testing::ScreenHarness;
using namespace Qt::StringLiterals;

class MediaPictures : public QObject {
    Q_OBJECT
private slots:
    void iconTable()
    {
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/IconGallery.qml"_s)));
        QVERIFY(!screen.savePng(u"media-icons.png"_s).isEmpty());
    }

    void goldButtons()
    {
        ScreenHarness screen;
        QVERIFY(screen.load(QUrl(u"qrc:/media-tests/GoldButtonFixture.qml"_s), {}, QSize(390, 300)));
        QVERIFY(screen.press(u"gold"_s));
        QVERIFY(!screen.savePng(u"media-goldbuttons-pressed.png"_s).isEmpty());
    }
};

QTEST_MAIN(MediaPictures)
#include "png_media.moc"
