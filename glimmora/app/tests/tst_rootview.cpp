// The role chooser's state: role rows, gallery links, the startup gate.
#include "GlimmoraApp.h"
#include "NotificationCenter.h"
#include "RootView.h"
#include "StartupGate.h"
#include "TokenStore.h"

#include <QSignalSpy>
#include <QTest>
#include "TestContext.h"

#include <QTimer>

#include <QCoroTimer>

#include <map>
#include <memory>
#include <optional>

using namespace glimmora;
using namespace Qt::StringLiterals;

namespace {

// The context of the running test: the chooser and the links it observes.
std::optional<glimmora::testing::TestContext> current;

// Valid only between init and cleanup; outside of that the optional is empty and must not be
// dereferenced.
AppContext& appContext() { return current->context(); }

// Writes land a moment later, as the Secret Service's do; what arrived
// outlives the store.
class SlowCredentials final : public CredentialBackend {
public:
    explicit SlowCredentials(std::shared_ptr<std::map<QString, QByteArray>> arrived) : arrived_(std::move(arrived)) {}
    // Nothing can be read back from this backend, whatever was written: the test looks at the map
    // instead.
    QCoro::Task<std::optional<QByteArray>> read(QString) override { co_return std::nullopt; }
    // Account and data are taken by value, so the suspended coroutine owns them while the timer
    // runs, even if the caller's strings are gone. The entry appears in the map only after the 50
    // ms have passed and the event loop has resumed the coroutine.
    QCoro::Task<bool> write(QString account, QByteArray data) override
    {
        QTimer delay;
        delay.setSingleShot(true);
        delay.start(50);
        co_await delay;
        (*arrived_)[account] = data;
        co_return true;
    }
    QCoro::Task<bool> remove(QString account) override
    {
        arrived_->erase(account);
        co_return true;
    }

private:
    std::shared_ptr<std::map<QString, QByteArray>> arrived_;
};

// The payload is a QVariant so that steps can also post things that are not text, under the same
// notification name.
void post(const QVariant& object)
{
    appContext().notifications().post(QString::fromLatin1(NotificationCenter::openGallery), object);
}

// Runs one step: "link:<token>", "int", "bytes:<text>", "tap:<role>", "close".
void step(RootView& view, const QString& s)
{
    // The number given to mid is the length of the prefix: "link:abc" loses 5 characters and posts
    // "abc". The "int" and "bytes:" steps post a number and a QByteArray. QVariant could turn both
    // into text, so the rows that use them show that the payload's type counts, not whether it
    // converts. An unknown step marks the test as failed but returns from this function only; the
    // steps after it still run.
    if (s.startsWith(u"link:"))
        post(s.mid(5));
    else if (s == u"int")
        post(42);
    else if (s.startsWith(u"bytes:"))
        post(s.mid(6).toUtf8());
    else if (s.startsWith(u"tap:"))
        view.chooseRole(s.mid(4));
    else if (s == u"close")
        view.closeSheet();
    else
        QFAIL(qPrintable(u"unknown step "_s + s));
}

QString screenToken(const RootView& view)
{
    const QVariantMap p = view.screenProperties();
    return p.contains(u"token"_s) ? p.value(u"token"_s).toString() : u"<none>"_s;
}

} // namespace

class RootViewTest : public QObject {
    Q_OBJECT
private slots:
    // A new context for each test keeps links, tokens and the gate from carrying over. The gate is
    // opened here so that role screens appear at once; the tests about waiting shut it again
    // before they build their view.
    void init()
    {
        current.emplace();
        appContext().startupGate().setOpen(true);
    }
    // The views live in the test functions and are gone by now, so the context is taken down after
    // its observers.
    void cleanup() { current.reset(); }

    // Looks at the C++ getters and at the QVariant forms: "nothing" has to be an invalid QVariant
    // there, not an empty map or an empty string.
    void startsWithTheChooserOnly()
    {
        RootView view;
        view.setContext(&appContext());
        view.complete();
        QVERIFY(!view.sheet());
        QVERIFY(!view.pendingToken());
        QVERIFY(!view.showSettings());
        QVERIFY(view.screenUrl().isEmpty());
        QVERIFY(!view.sheetValue().isValid());
        QVERIFY(!view.pendingTokenValue().isValid());
    }

    void transitions_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("sheetId");     // "" = none
        QTest::addColumn<QString>("sheetToken");  // "<none>" = no payload
        QTest::addColumn<QString>("pending");     // "<none>" = none
        QTest::addColumn<QString>("screenRole");  // role whose page is shown, "" = none
        QTest::addColumn<QString>("screenToken"); // "<none>" = no token given
        QTest::addColumn<int>("screensCreated");

        QTest::newRow("link while the chooser is shown")
            << QStringList{u"link:abc"_s} << u"visitor"_s << u"abc"_s << u"abc"_s << u"visitor"_s << u"abc"_s << 1;
        QTest::newRow("pending token reopens the gallery on a later tap")
            << QStringList{u"link:abc"_s, u"close"_s, u"tap:visitor"_s} << u"visitor"_s << u"<none>"_s << u"abc"_s
            << u"visitor"_s << u"abc"_s << 2;
        QTest::newRow("link replaces another role's screen")
            << QStringList{u"tap:robot"_s, u"link:abc"_s} << u"visitor"_s << u"abc"_s << u"abc"_s << u"visitor"_s
            << u"abc"_s << 2;
        QTest::newRow("link replaces the selfie screen") << QStringList{u"tap:selfie"_s, u"link:abc"_s} << u"visitor"_s
                                                         << u"abc"_s << u"abc"_s << u"visitor"_s << u"abc"_s << 2;
        // A second link is a gallery the visitor wants now, not the open one.
        QTest::newRow("link while a gallery is open opens the new one")
            << QStringList{u"link:abc"_s, u"link:xyz"_s} << u"visitor"_s << u"xyz"_s << u"xyz"_s << u"visitor"_s
            << u"xyz"_s << 2;
        QTest::newRow("link while the visitor entry is open opens its gallery")
            << QStringList{u"tap:visitor"_s, u"link:xyz"_s} << u"visitor"_s << u"xyz"_s << u"xyz"_s << u"visitor"_s
            << u"xyz"_s << 2;
        QTest::newRow("the same link again keeps the open gallery")
            << QStringList{u"link:abc"_s, u"link:abc"_s} << u"visitor"_s << u"abc"_s << u"abc"_s << u"visitor"_s
            << u"abc"_s << 1;
        QTest::newRow("the newer link is used by the next visitor screen")
            << QStringList{u"link:abc"_s, u"link:xyz"_s, u"close"_s, u"tap:visitor"_s} << u"visitor"_s << u"<none>"_s
            << u"xyz"_s << u"visitor"_s << u"xyz"_s << 3;
        QTest::newRow("visitor row without any link") << QStringList{u"tap:visitor"_s} << u"visitor"_s << u"<none>"_s
                                                      << u"<none>"_s << u"visitor"_s << u"<none>"_s << 1;
        QTest::newRow("a number is not a token")
            << QStringList{u"int"_s} << QString() << u"<none>"_s << u"<none>"_s << QString() << u"<none>"_s << 0;
        QTest::newRow("bytes are not a token, the robot stays")
            << QStringList{u"tap:robot"_s, u"bytes:abc"_s} << u"robot"_s << u"<none>"_s << u"<none>"_s << u"robot"_s
            << u"<none>"_s << 1;
        QTest::newRow("closing goes back to the chooser")
            << QStringList{u"tap:robot"_s, u"close"_s} << QString() << u"<none>"_s << u"<none>"_s << QString()
            << u"<none>"_s << 1;
        QTest::newRow("tapping the open role again changes nothing")
            << QStringList{u"tap:robot"_s, u"tap:robot"_s} << u"robot"_s << u"<none>"_s << u"<none>"_s << u"robot"_s
            << u"<none>"_s << 1;
        QTest::newRow("the display role opens its screen")
            << QStringList{u"tap:display"_s} << u"display"_s << u"<none>"_s << u"<none>"_s << u"display"_s
            << u"<none>"_s << 1;
        QTest::newRow("an unknown role opens nothing")
            << QStringList{u"tap:nobody"_s} << QString() << u"<none>"_s << u"<none>"_s << QString() << u"<none>"_s << 0;
        QTest::newRow("the admin row opens the admin console")
            << QStringList{u"tap:admin"_s} << u"admin"_s << u"<none>"_s << u"<none>"_s << u"admin"_s << u"<none>"_s
            << 1;
        QTest::newRow("the photographer row opens its screen")
            << QStringList{u"tap:photographer"_s} << u"photographer"_s << u"<none>"_s << u"<none>"_s
            << u"photographer"_s << u"<none>"_s << 1;
        QTest::newRow("unicode token") << QStringList{u"link:Müße東京"_s} << u"visitor"_s << u"Müße東京"_s
                                       << u"Müße東京"_s << u"visitor"_s << u"Müße東京"_s << 1;
    }

    void transitions()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, sheetId);
        QFETCH(QString, sheetToken);
        QFETCH(QString, pending);
        QFETCH(QString, screenRole);
        QFETCH(QString, screenToken);
        QFETCH(int, screensCreated);

        RootView view;
        view.setContext(&appContext());
        view.complete();
        // Counts screens as they are created. The connection is made after complete, so only what
        // the steps cause is counted, and changes to an empty URL are left out because they mean a
        // screen went away.
        int created = 0;
        connect(&view, &RootView::screenChanged, &view, [&] {
            if (!view.screenUrl().isEmpty())
                ++created;
        });
        for (const QString& s : steps)
            step(view, s);

        QCOMPARE(view.sheetId(), sheetId);
        QCOMPARE(view.sheet() && view.sheet()->token ? *view.sheet()->token : u"<none>"_s, sheetToken);
        QCOMPARE(view.pendingToken().value_or(u"<none>"_s), pending);
        // The expected page is derived from the role id. An empty id names no role, so the
        // expected URL is then the empty QUrl.
        const auto role = RoleSheet::roleForId(screenRole);
        QCOMPARE(view.screenUrl(), role ? RootView::pageUrl(*role) : QUrl());
        // The leading :: is needed: the column fetched above is a local variable called
        // screenToken and hides the helper function.
        QCOMPARE(::screenToken(view), screenToken);
        QCOMPARE(created, screensCreated);
    }

    // The sheet reaches QML as a map. After closing and tapping, its token entry is invalid
    // although abc is still pending, so QML can tell a sheet opened by a link from one opened by
    // hand.
    void sheetValueForQml()
    {
        RootView view;
        view.setContext(&appContext());
        view.complete();
        post(u"abc"_s);
        const QVariantMap sheet = view.sheetValue().toMap();
        QCOMPARE(sheet.value(u"id"_s).toString(), u"visitor"_s);
        QCOMPARE(sheet.value(u"token"_s).toString(), u"abc"_s);
        QCOMPARE(view.pendingTokenValue().toString(), u"abc"_s);
        view.closeSheet();
        view.chooseRole(u"visitor"_s);
        QVERIFY(!view.sheetValue().toMap().value(u"token"_s).isValid());
    }

    // The payload would do as a token, so the notification's name alone decides that nothing
    // happens.
    void otherNotificationsAreNotObserved()
    {
        RootView view;
        view.setContext(&appContext());
        view.complete();
        appContext().notifications().post(u"zvSomethingElse"_s, u"abc"_s);
        QVERIFY(!view.sheet());
        QVERIFY(!view.pendingToken());
    }

    // Two signals for two changes: one for opening, one for closing.
    void settingsOpenAndClose()
    {
        RootView view;
        view.setContext(&appContext());
        view.complete();
        QSignalSpy spy(&view, &RootView::showSettingsChanged);
        view.openSettings();
        QVERIFY(view.showSettings());
        view.closeSettings();
        QVERIFY(!view.showSettings());
        QCOMPARE(spy.count(), 2);
    }

    // While the gate is shut the sheet is already set, but the screen URL stays empty and no
    // screenChanged is sent.
    void roleScreensWaitForTheTokenStore()
    {
        appContext().startupGate().setOpen(false);
        RootView view;
        view.setContext(&appContext());
        view.complete();
        QSignalSpy screens(&view, &RootView::screenChanged);
        post(u"abc"_s);
        QCOMPARE(view.sheetId(), u"visitor"_s);
        QVERIFY(view.screenUrl().isEmpty());
        QCOMPARE(screens.count(), 0);
        // A second link before the store is read: still one screen, the
        // latest token.
        post(u"xyz"_s);
        // The screen is there as soon as setOpen returns; no event loop runs in between. It is
        // built once, from the state at this moment, so it gets xyz. An open screen would have
        // kept abc, as the transitions rows show.
        appContext().startupGate().setOpen(true);
        QCOMPARE(screens.count(), 1);
        QCOMPARE(view.screenUrl(), RootView::pageUrl(RoleSheet::Role::visitor));
        QCOMPARE(screenToken(view), u"xyz"_s);
    }

    // The gate must look at the current sheet when it opens, not at what was asked for earlier.
    // The robot was chosen and closed in the meantime, so not even a signal may be sent.
    void closedWhileHeldBackShowsNothing()
    {
        appContext().startupGate().setOpen(false);
        RootView view;
        view.setContext(&appContext());
        view.complete();
        QSignalSpy screens(&view, &RootView::screenChanged);
        view.chooseRole(u"robot"_s);
        view.closeSheet();
        appContext().startupGate().setOpen(true);
        QCOMPARE(screens.count(), 0);
        QVERIFY(view.screenUrl().isEmpty());
    }

    void startRoleOpensOnceTheTokensAreRead_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QUrl>("page");
        QTest::newRow("robot") << u"robot"_s << RootView::pageUrl(RoleSheet::Role::robot);
        QTest::newRow("display") << u"display"_s << RootView::pageUrl(RoleSheet::Role::display);
    }

    void startRoleOpensOnceTheTokensAreRead()
    {
        QFETCH(QString, role);
        QFETCH(QUrl, page);
        appContext().startupGate().setOpen(false);
        RootView view;
        // The start role is set before complete runs. Afterwards the sheet is open although the
        // gate is still shut, and only the page waits.
        view.setStartRole(role);
        view.setContext(&appContext());
        view.complete();
        QCOMPARE(view.sheetId(), role);
        // Its setup decides between form and kiosk by the stored token.
        QVERIFY(view.screenUrl().isEmpty());
        appContext().startupGate().setOpen(true);
        QCOMPARE(view.screenUrl(), page);
        // Still a sheet over the chooser: closing it shows the chooser.
        view.closeSheet();
        QVERIFY(view.screenUrl().isEmpty());
    }

    void startArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("kioskRole");
        QTest::addColumn<QString>("openedUrl");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing: the chooser") << QStringList{u"glimmora"_s} << QString() << QString() << false;
        QTest::newRow("a link") << QStringList{u"glimmora"_s, u"glimmora://g/abc"_s} << QString()
                                << u"glimmora://g/abc"_s << false;
        QTest::newRow("robot kiosk") << QStringList{u"glimmora"_s, u"--kiosk"_s, u"robot"_s} << u"robot"_s << QString()
                                     << false;
        QTest::newRow("display kiosk, = form, with a link")
            << QStringList{u"glimmora"_s, u"--kiosk=display"_s, u"glimmora://g/abc"_s} << u"display"_s
            << u"glimmora://g/abc"_s << false;
        QTest::newRow("a role that needs a person")
            << QStringList{u"glimmora"_s, u"--kiosk"_s, u"admin"_s} << QString() << QString() << true;
        QTest::newRow("role missing") << QStringList{u"glimmora"_s, u"--kiosk"_s} << QString() << QString() << true;
    }

    void startArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, kioskRole);
        QFETCH(QString, openedUrl);
        QFETCH(bool, refused);
        const GlimmoraApp::StartOptions options = GlimmoraApp::parseArguments(arguments);
        // A non-empty error text is how parseArguments reports a refusal. The remaining fields are
        // not compared in that case, so the empty strings in the refused rows promise nothing
        // about them.
        QCOMPARE(!options.error.isEmpty(), refused);
        if (refused)
            return;
        QCOMPARE(options.kioskRole, kioskRole);
        QCOMPARE(options.openedUrl, openedUrl);
    }

    void openUrlHandlerPostsOnlyTokens_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("sheetId");
        QTest::addColumn<QString>("pending");
        QTest::newRow("scheme link") << u"glimmora://g/Tok3n"_s << u"visitor"_s << u"Tok3n"_s;
        QTest::newRow("web link") << u"https://zelvo.example.org/zelvo/#/g/abc?x"_s << u"visitor"_s << u"abc"_s;
        QTest::newRow("no token") << u"glimmora://g/"_s << QString() << u"<none>"_s;
        QTest::newRow("not a gallery link") << u"https://example.org/"_s << QString() << u"<none>"_s;
    }

    void openUrlHandlerPostsOnlyTokens()
    {
        QFETCH(QString, url);
        QFETCH(QString, sheetId);
        QFETCH(QString, pending);
        // This app owns a context of its own, so the view must be attached to app.context(); a
        // post there would not reach a view on appContext(). The comparisons stay with the sheet
        // and the pending token, which do not wait for the startup gate.
        GlimmoraApp app(current->isolatedParts());
        RootView view;
        view.setContext(&app.context());
        view.complete();
        app.openUrl(url);
        QCOMPARE(view.sheetId(), sheetId);
        QCOMPARE(view.pendingToken().value_or(u"<none>"_s), pending);
    }

    // The write needs 50 ms and the event loop, and nothing here runs that loop between the save
    // and the final checks. The entry can therefore arrive only if the destruction of the app
    // waits for the write. The map is created outside the inner block so that it can be read after
    // the app and its backend are gone.
    void aTokenSavedJustBeforeQuittingReachesTheStore()
    {
        auto arrived = std::make_shared<std::map<QString, QByteArray>>();
        {
            AppContext::Parts parts = current->isolatedParts();
            parts.credentials = std::make_unique<SlowCredentials>(arrived);
            GlimmoraApp app(std::move(parts));
            app.context().tokens().save(TokenKind::admin, u"adm-1"_s);
            QVERIFY(arrived->empty()); // still on its way when the app goes
        }
        QCOMPARE(arrived->size(), std::size_t(1));
        // The key is the account name of the token kind, and the value is the token's plain bytes.
        QCOMPARE(arrived->at(TokenStore::accountName(TokenKind::admin)), QByteArray("adm-1"));
    }

    void aDestroyedChooserNoLongerObserves()
    {
        auto* view = new RootView;
        delete view;
        post(u"abc"_s); // must not reach freed memory
        RootView alive;
        alive.setContext(&appContext());
        alive.complete();
        post(u"def"_s);
        QCOMPARE(alive.pendingToken(), std::optional<QString>(u"def"_s));
    }
};

// Runs with a core application: there is an event loop for timers and coroutines, but no GUI.
// Pages are compared by URL and are not loaded here.
QTEST_GUILESS_MAIN(RootViewTest)
#include "tst_rootview.moc"
