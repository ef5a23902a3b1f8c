// The chooser and settings pages, driven like a user through real QML.
#include "InstanceConfig.h"
#include "GlimmoraApp.h"
#include "NotificationCenter.h"
#include "RootView.h"
#include "ScreenHarness.h"
#include "SettingsView.h"

#include <QAccessible>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QSignalSpy>
#include <QTest>
#include "TestContext.h"

#include <optional>

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::ScriptedResponse;
using namespace Qt::StringLiterals;

namespace {
const QUrl rootPage(u"qrc:/Glimmora/App/RootPage.qml"_s);
const QUrl settingsPage(u"qrc:/Glimmora/App/SettingsPage.qml"_s);
const QUrl standIn(u"qrc:/app-tests/StandInRolePage.qml"_s);
const QStringList roleIds{u"visitor"_s, u"selfie"_s, u"photographer"_s, u"robot"_s, u"display"_s, u"admin"_s};
} // namespace

class AppPagesTest : public QObject {
    Q_OBJECT

    // One context per test: its own server, an empty token store.
    std::optional<testing::TestContext> t;

    AppContext& appContext() { return t->context(); }

    static RootView* rootView(ScreenHarness& screen)
    {
        return qobject_cast<RootView*>(screen.find(u"rootView"_s));
    }

private slots:
    void init()
    {
        t.emplace();
    }
    void cleanup() { t.reset(); }

    void theWindowIsThePhoneSizedChooser()
    {
        GlimmoraApp app(t->isolatedParts());
        QCOMPARE(app.instanceObject(), &app.context().instance());
        QVERIFY(app.createWindow());
        auto* window = qobject_cast<QQuickWindow*>(app.engine()->rootObjects().value(0));
        QVERIFY(window);
        QCOMPARE(window->title(), u"Glimmora"_s);
        QCOMPARE(window->size(), QSize(390, 844));
        QVERIFY(window->findChild<RootView*>(u"rootView"_s));
        QVERIFY(window->findChild<QQuickItem*>(u"chooserTitle"_s));
    }

    void chooserShowsTheSixRolesInOrder()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(rootPage));
        QVERIFY(screen.isShown(u"chooserIcon"_s));
        QCOMPARE(screen.text(u"chooserTitle"_s), u"Glimmora"_s);
        QCOMPARE(screen.text(u"chooserSubtitle"_s), u"Rolle wählen"_s);
        const QStringList titles{u"Besucher"_s, u"Selfie"_s, u"Fotograf"_s, u"Fotoautomat"_s,
                                 u"Ausgabe / Kiosk"_s, u"Admin"_s};
        const QStringList subtitles{u"QR scannen, Galerie ansehen, Selfie"_s,
                                    u"Stations-Code eingeben, Foto aufnehmen"_s,
                                    u"Gerät registrieren, Fotos hochladen"_s, u"Kamera-Kiosk am Stand (Roboter)"_s,
                                    u"Vollbild-Slideshow am Stand"_s, u"PIN-Login, Runden & Freischaltungen"_s};
        qreal lastY = -1;
        for (int i = 0; i < roleIds.size(); ++i) {
            const QString id = roleIds[i];
            QVERIFY2(screen.isShown(u"roleRow_"_s + id), qPrintable(id));
            QCOMPARE(screen.text(u"roleTitle_"_s + id), titles[i]);
            QCOMPARE(screen.text(u"roleSubtitle_"_s + id), subtitles[i]);
            QVERIFY(!screen.text(u"roleIcon_"_s + id).isEmpty());
            auto* row = screen.findItem(u"roleRow_"_s + id);
            const qreal y = row->mapToScene(QPointF()).y();
            QVERIFY(y > lastY);
            lastY = y;
        }
        auto* gear = screen.findItem(u"settingsButton"_s);
        QVERIFY(screen.isShown(u"settingsButton"_s));
        // The gear has no text; screen readers call it "Einstellungen".
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(gear);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), u"Einstellungen"_s);
        QVERIFY(!screen.isShown(u"roleSheet"_s));
        QVERIFY(!screen.isShown(u"settingsSheet"_s));
    }

    void gearOpensSettingsAndFertigClosesThem()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(rootPage));
        QVERIFY(screen.tap(u"settingsButton"_s));
        QVERIFY(rootView(screen)->showSettings());
        QVERIFY(screen.isShown(u"settingsSheet"_s));
        QVERIFY(screen.isShown(u"settingsPage"_s));
        QVERIFY(screen.tap(u"doneButton"_s));
        QVERIFY(!rootView(screen)->showSettings());
        QVERIFY(!screen.isShown(u"settingsSheet"_s));
        // Reopening starts with an empty field and no result line.
        QVERIFY(screen.tap(u"settingsButton"_s));
        QCOMPARE(screen.text(u"customUrlField"_s), QString());
        QVERIFY(!screen.isShown(u"healthText"_s));
        QVERIFY(screen.tap(u"sheetCloseButton"_s));
        QVERIFY(!rootView(screen)->showSettings());
    }

    void roleRowsOpenTheirScreens()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(rootPage, {{u"pageOverrides"_s, QVariantMap{{u"visitor"_s, standIn}}}}));
        QVERIFY(screen.tap(u"roleRow_visitor"_s));
        QCOMPARE(rootView(screen)->sheetId(), u"visitor"_s);
        QVERIFY(screen.isShown(u"roleSheet"_s));
        QCOMPARE(screen.text(u"standInToken"_s), u"<none>"_s);
        // The page asks to close: back to the chooser.
        QVERIFY(screen.tap(u"standInClose"_s));
        QCOMPARE(rootView(screen)->sheetId(), QString());
        QVERIFY(!screen.isShown(u"roleSheet"_s));
        QVERIFY(screen.isShown(u"roleRow_visitor"_s));
    }

    void aLinkOpensTheVisitorAndASecondLinkKeepsIt()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(rootPage, {{u"pageOverrides"_s,
                                        QVariantMap{{u"visitor"_s, standIn}, {u"robot"_s, standIn}}}}));
        QVERIFY(screen.tap(u"roleRow_robot"_s));
        QCOMPARE(screen.text(u"standInToken"_s), u"<none>"_s);
        auto* robotPage = screen.find(u"standInPage"_s);

        appContext().notifications().post(u"zvOpenGallery"_s, u"abc"_s);
        screen.settle();
        QCOMPARE(rootView(screen)->sheetId(), u"visitor"_s);
        QCOMPARE(screen.text(u"standInToken"_s), u"abc"_s);
        auto* visitorPage = screen.find(u"standInPage"_s);
        QVERIFY(visitorPage != robotPage);

        appContext().notifications().post(u"zvOpenGallery"_s, u"xyz"_s);
        screen.settle();
        QCOMPARE(screen.find(u"standInPage"_s), visitorPage);
        QCOMPARE(screen.text(u"standInToken"_s), u"abc"_s);

        // Closed and reopened from the row: the newest link's gallery.
        QVERIFY(screen.tap(u"sheetCloseButton"_s));
        QVERIFY(screen.tap(u"roleRow_visitor"_s));
        QCOMPARE(screen.text(u"standInToken"_s), u"xyz"_s);
    }

    void aMissingPageOpensNothing()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(rootPage, {{u"pageOverrides"_s,
                                        QVariantMap{{u"selfie"_s, QUrl(u"qrc:/Glimmora/Nowhere/Missing.qml"_s)}}}}));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ModalSheet: cannot show .*Missing"_s));
        QVERIFY(screen.tap(u"roleRow_selfie"_s));
        QCOMPARE(rootView(screen)->sheetId(), QString());
        QVERIFY(!screen.isShown(u"roleSheet"_s));
        QVERIFY(screen.tap(u"settingsButton"_s));
        QVERIFY(screen.isShown(u"settingsPage"_s));
    }

    void settingsFormDrivesTheModel()
    {
        t->server().on(u"health"_s, ScriptedResponse::json({{u"version"_s, u"3.0"_s}}));
        appContext().instance().setBaseUrl(InstanceConfig::productionBaseUrl());
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(settingsPage));
        auto* view = qobject_cast<SettingsView*>(screen.find(u"settingsView"_s));
        QVERIFY(view);
        QSignalSpy closes(screen.page(), SIGNAL(closeRequested()));

        QVERIFY(screen.property(u"instanceProduction"_s, "checked").toBool());
        QVERIFY(!screen.property(u"instanceTest"_s, "checked").toBool());
        QCOMPARE(screen.property(u"customUrlField"_s, "placeholderText").toString(), view->customUrlPlaceholder());
        QVERIFY(!screen.isShown(u"healthText"_s));

        QVERIFY(screen.tap(u"instanceTest"_s));
        QCOMPARE(appContext().instance().baseUrl(), InstanceConfig::testBaseUrl());
        QVERIFY(screen.property(u"instanceTest"_s, "checked").toBool());
        QVERIFY(!screen.property(u"instanceProduction"_s, "checked").toBool());

        // Blank field: nothing changes.
        QVERIFY(screen.type(u"customUrlField"_s, u"   "_s));
        QCOMPARE(view->customUrl(), u"   "_s);
        QVERIFY(screen.tap(u"applyCustomUrlButton"_s));
        QCOMPARE(appContext().instance().baseUrl(), InstanceConfig::testBaseUrl());

        // Typed URL (umlaut and all), trimmed on apply; neither option marked.
        QVERIFY(screen.clear(u"customUrlField"_s));
        QCOMPARE(view->customUrl(), QString());
        const QString typed = u" "_s + t->server().origin() + u"zelvo"_s;
        QVERIFY(screen.type(u"customUrlField"_s, typed));
        QCOMPARE(view->customUrl(), typed);
        QVERIFY(screen.tap(u"applyCustomUrlButton"_s));
        QCOMPARE(appContext().instance().baseUrl(), typed.trimmed());
        QVERIFY(!screen.property(u"instanceTest"_s, "checked").toBool());
        QVERIFY(!screen.property(u"instanceProduction"_s, "checked").toBool());
        QCOMPARE(screen.text(u"customUrlField"_s), typed);

        QVERIFY(screen.tap(u"healthCheckButton"_s));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(u"healthText"_s); }));
        QCOMPARE(screen.text(u"healthText"_s), u"OK – Version 3.0"_s);
        QCOMPARE(t->server().count(u"health"_s), 1);

        QVERIFY(screen.tap(u"clearTokensButton"_s));
        QCOMPARE(screen.text(u"healthText"_s), u"Tokens gelöscht."_s);

        QVERIFY(screen.tap(u"doneButton"_s));
        QCOMPARE(closes.count(), 1);
    }

    void settingsShowTheErrorLine()
    {
        t->server().on(u"health"_s, ScriptedResponse::raw(502, "<html>Bad Gateway</html>"));
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(settingsPage));
        QVERIFY(screen.tap(u"healthCheckButton"_s));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(u"healthText"_s); }));
        QCOMPARE(screen.text(u"healthText"_s), u"Fehler: Serverfehler 502"_s);
    }
};

QTEST_MAIN(AppPagesTest)
#include "tst_apppages.moc"
