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
#include <QQmlComponent>
#include <QQmlContext>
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

    static RootView* rootView(ScreenHarness& screen) { return qobject_cast<RootView*>(screen.find(u"rootView"_s)); }

private slots:
    void init() { t.emplace(); }
    void cleanup() { t.reset(); }

    void theWindowIsThePhoneSizedChooser()
    {
        GlimmoraApp app(t->isolatedParts());
        QVERIFY(app.createWindow());
        auto* window = qobject_cast<QQuickWindow*>(app.engine()->rootObjects().value(0));
        QVERIFY(window);
        QCOMPARE(window->title(), u"Glimmora"_s);
        QCOMPARE(window->size(), QSize(390, 844));
        auto* chooser = window->findChild<RootView*>(u"rootView"_s);
        QVERIFY(chooser);
        // The window's own services reach the chooser, and nothing else
        // does: the engine's context carries no app object.
        QCOMPARE(chooser->contextObject(), &app.context());
        QCOMPARE(chooser->startRole(), QString());
        QVERIFY(!app.engine()->rootContext()->contextProperty(u"glimmoraApp"_s).isValid());
        QVERIFY(window->findChild<QQuickItem*>(u"chooserTitle"_s));
    }

    // The start role is handed to the window as it is created, like the
    // context: the chooser opens the kiosk's role at once.
    void theWindowOpensTheStartRole()
    {
        GlimmoraApp app(t->isolatedParts(), u"display"_s);
        QVERIFY(app.createWindow());
        auto* window = app.engine()->rootObjects().value(0);
        QVERIFY(window);
        QCOMPARE(window->property("startRole").toString(), u"display"_s);
        auto* chooser = window->findChild<RootView*>(u"rootView"_s);
        QVERIFY(chooser);
        QCOMPARE(chooser->startRole(), u"display"_s);
        QTRY_COMPARE(chooser->screenUrl(), RootView::pageUrl(RoleSheet::Role::display));
    }

    // Without them the window does not come up: both are required.
    void theWindowNeedsItsContextAndStartRole()
    {
        QQmlEngine engine;
        engine.addImportPath(u"qrc:/"_s);
        QQmlComponent component(&engine, QUrl(u"qrc:/Glimmora/App/Main.qml"_s));
        std::unique_ptr<QObject> window(component.create());
        QVERIFY(!window);
        QStringList errors;
        for (const QQmlError& error : component.errors())
            errors.append(error.description());
        QVERIFY2(errors.contains(u"Required property context was not initialized"_s), qPrintable(errors.join(u'\n')));
        QVERIFY2(errors.contains(u"Required property startRole was not initialized"_s), qPrintable(errors.join(u'\n')));
    }

    void chooserShowsTheSixRolesInOrder()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(rootPage));
        QVERIFY(screen.isShown(u"chooserIcon"_s));
        QCOMPARE(screen.text(u"chooserTitle"_s), u"Glimmora"_s);
        QCOMPARE(screen.text(u"chooserSubtitle"_s), u"Rolle wählen"_s);
        const QStringList titles{u"Besucher"_s,    u"Selfie"_s,          u"Fotograf"_s,
                                 u"Fotoautomat"_s, u"Ausgabe / Kiosk"_s, u"Admin"_s};
        const QStringList subtitles{
            u"QR scannen, Galerie ansehen, Selfie"_s, u"Stations-Code eingeben, Foto aufnehmen"_s,
            u"Gerät registrieren, Fotos hochladen"_s, u"Kamera-Kiosk am Stand (Roboter)"_s,
            u"Vollbild-Slideshow am Stand"_s,         u"PIN-Login, Runden & Freischaltungen"_s};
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
        // Reopening shows the instance in use (here an own one, in the
        // field) and no result line.
        QVERIFY(screen.tap(u"settingsButton"_s));
        QCOMPARE(screen.text(u"customUrlField"_s), appContext().instance().baseUrl());
        QCOMPARE(screen.text(u"currentInstanceText"_s), u"Aktuell: "_s + appContext().instance().baseUrl());
        QVERIFY(!screen.isShown(u"healthText"_s));
        QVERIFY(screen.tap(u"sheetCloseButton"_s));
        QVERIFY(!rootView(screen)->showSettings());
    }

    // A kiosk opened from the chooser fills the window with no grabber
    // and no "×", and Escape does not close it; holding the top left
    // corner for 3 s and typing the admin PIN shows the close button.
    void aKioskFromTheChooserHasNoCloseControl()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        const QUrl kiosk(u"qrc:/app-tests/StandInKioskPage.qml"_s);
        QVERIFY(screen.load(rootPage, {{u"pageOverrides"_s, QVariantMap{{u"display"_s, kiosk}, {u"robot"_s, kiosk}}}}));
        for (const QString& role : {u"display"_s, u"robot"_s}) {
            QVERIFY(screen.tap(u"roleRow_"_s + role));
            QVERIFY(screen.waitUntil([&] { return screen.isShown(u"standInKiosk"_s); }));
            QVERIFY(screen.property(u"standInKioskMode"_s, "engaged").toBool());
            QVERIFY2(!screen.isShown(u"sheetCloseButton"_s), qPrintable(role));
            QVERIFY(!screen.isShown(u"sheetGrabber"_s));
            auto* page = screen.findItem(u"standInKiosk"_s);
            QCOMPARE(page->mapToScene(QPointF()), QPointF(0, 0));
            QCOMPARE(page->size(), QSizeF(screen.window()->size()));
            if (role == u"display"_s)
                screen.savePng(u"kiosk-no-close-control.png"_s);
            QTest::keyClick(screen.window(), Qt::Key_Escape);
            screen.settle();
            QVERIFY(screen.isShown(u"standInKiosk"_s));
            // A tap in the corner is no staff action.
            QVERIFY(screen.tap(u"staffCorner"_s));
            QVERIFY(!screen.isShown(u"sheetCloseButton"_s));
            const QPoint corner = screen.findItem(u"staffCorner"_s)->mapToScene({32, 32}).toPoint();
            QVERIFY(screen.press(u"staffCorner"_s));
            // The hold is the staff's: 3 s on the real clock of the press.
            QTest::qWait(3200);
            // Held long enough, the corner asks for the admin PIN; the
            // close button comes only with the stand's yes.
            QVERIFY(!screen.isShown(u"staffCorner"_s));
            QTest::mouseRelease(screen.window(), Qt::LeftButton, {}, corner);
            screen.settle();
            QVERIFY(screen.isShown(u"staffPinField"_s));
            QVERIFY(!screen.isShown(u"sheetCloseButton"_s));
            t->server().on(u"login"_s, testing::TestContext::answer({{"error", "PIN falsch."}}, 403));
            QVERIFY(screen.type(u"staffPinField"_s, u"0000"_s));
            QVERIFY(screen.tap(u"staffPinButton"_s));
            QVERIFY(screen.waitUntil([&] { return screen.text(u"staffPinError"_s) == u"PIN falsch."_s; }));
            QVERIFY(!screen.isShown(u"sheetCloseButton"_s));
            if (role == u"display"_s)
                screen.savePng(u"kiosk-staff-pin.png"_s);
            t->server().on(u"login"_s, testing::TestContext::answer({{"admin_token", "A"}}));
            QVERIFY(screen.type(u"staffPinField"_s, u"4711"_s));
            QVERIFY(screen.tap(u"staffPinButton"_s));
            QVERIFY(screen.waitUntil([&] { return screen.isShown(u"sheetCloseButton"_s); }));
            QVERIFY(!screen.isShown(u"staffPinPanel"_s));
            const auto logins = t->server().requestsFor(u"login"_s);
            QCOMPARE(logins.size(), qsizetype(role == u"display"_s ? 2 : 4));
            QVERIFY2(!logins.last().target.contains("4711"), "the PIN travels in the body");
            QCOMPARE(logins.last().formValue(u"pin"_s), u"4711"_s);
            QVERIFY(screen.tap(u"sheetCloseButton"_s));
            QVERIFY(!screen.isShown(u"roleSheet"_s));
            QCOMPARE(rootView(screen)->sheetId(), QString());
        }
    }

    // Started with --kiosk there is no way out in the app: no control and
    // no corner, only the unit's stop.
    void aStartedKioskCannotBeLeft()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(
            rootPage,
            {{u"pageOverrides"_s, QVariantMap{{u"display"_s, QUrl(u"qrc:/app-tests/StandInKioskPage.qml"_s)}}},
             {u"startRole"_s, u"display"_s}}));
        QVERIFY(screen.waitUntil([&] { return screen.isShown(u"standInKiosk"_s); }));
        QVERIFY(!screen.isShown(u"sheetCloseButton"_s));
        QVERIFY(!screen.isShown(u"sheetGrabber"_s));
        QVERIFY(!screen.isShown(u"staffCorner"_s));
        QTest::keyClick(screen.window(), Qt::Key_Escape);
        screen.settle();
        QVERIFY(screen.isShown(u"standInKiosk"_s));
        QCOMPARE(rootView(screen)->sheetId(), u"display"_s);
    }

    // A sheet opened inside a role's sheet (the selfie's postcard): one
    // grabber and one close button, the inner sheet's, which closes it.
    void aSheetOverASheetShowsOneOfEach()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(
            rootPage,
            {{u"pageOverrides"_s, QVariantMap{{u"selfie"_s, QUrl(u"qrc:/app-tests/StandInNestedPage.qml"_s)}}}}));
        QVERIFY(screen.tap(u"roleRow_selfie"_s));
        QVERIFY(QMetaObject::invokeMethod(screen.find(u"standInNested"_s), "openInner"));
        screen.settle();
        QVERIFY(screen.isShown(u"innerSheet"_s));
        auto shown = [&](const QString& name) {
            int n = 0;
            const std::function<void(QQuickItem*)> count = [&](QQuickItem* item) {
                n += item->objectName() == name && item->isVisible() && item->opacity() > 0 && item->width() > 0;
                for (QQuickItem* child : item->childItems())
                    count(child);
            };
            count(screen.window()->contentItem());
            return n;
        };
        QCOMPARE(shown(u"sheetGrabber"_s), 1);
        QCOMPARE(shown(u"sheetCloseButton"_s), 1);
        screen.savePng(u"sheet-over-sheet.png"_s);
        QVERIFY(screen.tap(u"sheetCloseButton"_s));
        QVERIFY(!screen.isShown(u"innerSheet"_s));
        QVERIFY(screen.isShown(u"standInNested"_s));
        QCOMPARE(shown(u"sheetCloseButton"_s), 1);

        // Closed by the app with its inner sheet open (a link opens
        // another role): the next sheet has its controls again.
        QVERIFY(QMetaObject::invokeMethod(screen.find(u"standInNested"_s), "openInner"));
        screen.settle();
        rootView(screen)->closeSheet();
        screen.settle();
        QVERIFY(!screen.isShown(u"roleSheet"_s));
        QVERIFY(screen.tap(u"roleRow_selfie"_s));
        QVERIFY(screen.isShown(u"standInNested"_s));
        QCOMPARE(shown(u"sheetCloseButton"_s), 1);
        QCOMPARE(shown(u"sheetGrabber"_s), 1);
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

    void aLinkOpensTheVisitorAndASecondLinkOpensItsGallery()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(
            screen.load(rootPage, {{u"pageOverrides"_s, QVariantMap{{u"visitor"_s, standIn}, {u"robot"_s, standIn}}}}));
        QVERIFY(screen.tap(u"roleRow_robot"_s));
        QCOMPARE(screen.text(u"standInToken"_s), u"<none>"_s);
        auto* robotPage = screen.find(u"standInPage"_s);

        appContext().notifications().post(u"zvOpenGallery"_s, u"abc"_s);
        screen.settle();
        QCOMPARE(rootView(screen)->sheetId(), u"visitor"_s);
        QCOMPARE(screen.text(u"standInToken"_s), u"abc"_s);
        auto* visitorPage = screen.find(u"standInPage"_s);
        QVERIFY(visitorPage != robotPage);

        // A second link while the first gallery is open: the gallery the
        // visitor tapped now, not the old one.
        appContext().notifications().post(u"zvOpenGallery"_s, u"xyz"_s);
        screen.settle();
        QCOMPARE(rootView(screen)->sheetId(), u"visitor"_s);
        QCOMPARE(screen.text(u"standInToken"_s), u"xyz"_s);

        // Closed and reopened from the row: the newest link's gallery.
        QVERIFY(screen.tap(u"sheetCloseButton"_s));
        QVERIFY(screen.tap(u"roleRow_visitor"_s));
        QCOMPARE(screen.text(u"standInToken"_s), u"xyz"_s);
    }

    void aMissingPageOpensNothing()
    {
        ScreenHarness screen;
        screen.setPageContext(&appContext());
        QVERIFY(screen.load(
            rootPage,
            {{u"pageOverrides"_s, QVariantMap{{u"selfie"_s, QUrl(u"qrc:/Glimmora/Nowhere/Missing.qml"_s)}}}}));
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
