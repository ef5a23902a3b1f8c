// Renders the chooser and the settings screen in their states to PNG files
// (<build>/screenshots) to look at them.
#include "InstanceConfig.h"
#include "ScreenHarness.h"

#include <QJsonObject>
#include <QTest>
#include "TestContext.h"

#include <optional>

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::ScriptedResponse;
using namespace Qt::StringLiterals;

class AppShellPictures : public QObject {
    Q_OBJECT

    // One context per test: its own server, an empty token store.
    std::optional<testing::TestContext> t;

    AppContext& appContext() { return t->context(); }

    bool openSettings(ScreenHarness& screen)
    {
        return screen.load(QUrl(u"qrc:/Glimmora/App/RootPage.qml"_s)) && screen.tap(u"settingsButton"_s) &&
            screen.isShown(u"settingsPage"_s);
    }

private slots:
    void init()
    {
        t.emplace();
        // The pictures show the built-in instance marked unless a state
        // needs another.
        appContext().instance().setBaseUrl(InstanceConfig::productionBaseUrl());
    }
    void cleanup() { t.reset(); }

    void roleChooser()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(QUrl(u"qrc:/Glimmora/App/RootPage.qml"_s)));
        QVERIFY(screen.isShown(u"roleRow_admin"_s));
        QVERIFY(!screen.savePng(u"app-chooser.png"_s).isEmpty());
    }

    void settingsEmpty()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(openSettings(screen));
        QVERIFY(!screen.isShown(u"healthText"_s));
        QVERIFY(!screen.savePng(u"app-settings-empty.png"_s).isEmpty());
    }

    void settingsHealthOk()
    {
        t->server().on(u"health"_s, ScriptedResponse::json({{u"version"_s, u"2.4.0"_s}}));
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(openSettings(screen));
        QVERIFY(screen.type(u"customUrlField"_s, t->server().baseUrl()));
        QVERIFY(screen.tap(u"applyCustomUrlButton"_s));
        QVERIFY(screen.tap(u"healthCheckButton"_s));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(u"healthText"_s); }));
        QCOMPARE(screen.text(u"healthText"_s), u"OK – Version 2.4.0"_s);
        QVERIFY(!screen.savePng(u"app-settings-health-ok.png"_s).isEmpty());
    }

    void settingsHealthError()
    {
        t->server().on(u"health"_s, ScriptedResponse::json({{u"error"_s, u"Wartungsmodus – bitte später"_s}}, 503));
        appContext().instance().setBaseUrl(InstanceConfig::testBaseUrl());
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(openSettings(screen));
        // Test instance marked, then a typed URL that is checked.
        QVERIFY(screen.property(u"instanceTest"_s, "checked").toBool());
        appContext().instance().setBaseUrl(t->server().baseUrl());
        QVERIFY(screen.tap(u"healthCheckButton"_s));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(u"healthText"_s); }));
        QCOMPARE(screen.text(u"healthText"_s), u"Fehler: Wartungsmodus – bitte später"_s);
        QVERIFY(!screen.savePng(u"app-settings-health-error.png"_s).isEmpty());
    }

    void settingsTokensDeleted()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(openSettings(screen));
        QVERIFY(screen.tap(u"instanceTest"_s));
        QVERIFY(screen.tap(u"clearTokensButton"_s));
        QCOMPARE(screen.text(u"healthText"_s), u"Tokens gelöscht."_s);
        QVERIFY(!screen.savePng(u"app-settings-tokens-deleted.png"_s).isEmpty());
    }

    void settingsUrlWithoutScheme()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(openSettings(screen));
        QVERIFY(screen.clear(u"customUrlField"_s));
        QVERIFY(screen.type(u"customUrlField"_s, u"192.168.1.5:8080/zelvo/"_s));
        QVERIFY(screen.tap(u"applyCustomUrlButton"_s));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(u"urlErrorText"_s); }));
        QVERIFY(!screen.savePng(u"app-settings-url-error.png"_s).isEmpty());
    }
};

QTEST_MAIN(AppShellPictures)
#include "png_appshell.moc"
