// Renders the visitor entry screen into <build>/screenshots/: as it opens,
// and with a code typed into the field.
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "TokenStore.h"

#include <QStandardPaths>
#include <QTest>
#include "AppContext.h"

namespace {
// The app's services as this test sets them up.
glimmora::AppContext& appContext()
{
    static glimmora::AppContext context;
    return context;
}
} // namespace

using namespace glimmora;
using glimmora::testing::ScreenHarness;

class TstVisitorEntryPng : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        TokenStore::useBackendForShared(makeMemoryBackend());
        // Nothing is requested before a code is chosen; a closed port proves it.
        InstanceConfig::shared().setBaseUrl(QStringLiteral("http://127.0.0.1:9/zelvo/"));
    }

    void entry()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"))));
        QVERIFY(screen.isShown("qrScanner"));
        QVERIFY(!screen.savePng("visitor-entry.png").isEmpty());
    }

    void entryWithTypedCode()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"))));
        QVERIFY(screen.type("codeField", "k7Qm2x"));
        QCOMPARE(screen.text("codeField"), QStringLiteral("k7Qm2x"));
        QVERIFY(!screen.savePng("visitor-entry-code.png").isEmpty());
    }
};

QTEST_MAIN(TstVisitorEntryPng)
#include "tst_visitorentry_png.moc"
