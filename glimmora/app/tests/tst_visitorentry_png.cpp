// Renders the visitor entry screen into <build>/screenshots/: as it opens,
// and with a code typed into the field.
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "TokenStore.h"

#include <QTest>

#include <optional>
#include "TestContext.h"

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::TestContext;

class TstVisitorEntryPng : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        t.emplace();
        // Nothing is requested before a code is chosen; a closed port proves it.
        t->context().instance().setBaseUrl(QStringLiteral("http://127.0.0.1:9/zelvo/"));
    }
    void cleanup() { t.reset(); }

    void entry()
    {
        ScreenHarness screen;
        screen.setPageContext(&t->context());
        QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"))));
        QVERIFY(screen.isShown("qrScanner"));
        QVERIFY(!screen.savePng("visitor-entry.png").isEmpty());
    }

    void entryWithTypedCode()
    {
        ScreenHarness screen;
        screen.setPageContext(&t->context());
        QVERIFY(screen.load(QUrl(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"))));
        QVERIFY(screen.type("codeField", "k7Qm2x"));
        QCOMPARE(screen.text("codeField"), QStringLiteral("k7Qm2x"));
        QVERIFY(!screen.savePng("visitor-entry-code.png").isEmpty());
    }

private:
    std::optional<TestContext> t;
};

QTEST_MAIN(TstVisitorEntryPng)
#include "tst_visitorentry_png.moc"
