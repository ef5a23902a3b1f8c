#pragma once

// Screen tests: load a real QML page with its real model into an offscreen
// window, drive it by object names, assert on what is shown, render PNGs.
//
// Run screen tests with QT_QPA_PLATFORM=offscreen and QT_QUICK_BACKEND=software
// (glimmora_add_screen_test sets both). In a test's CMakeLists:
//
//   glimmora_add_screen_test(tst_settingspage
//     SOURCES tst_settingspage.cpp
//     LIBRARIES glimmora_app glimmora_testing_httpfake)
//   glimmora_add_screen_test(png_settings
//     SOURCES png_settings.cpp
//     LIBRARIES glimmora_app SCREENSHOTS)       # labelled "screenshots"
//
// It adds the executable, links this harness, Qt Test and the libraries,
// each QML module among them with its plugin (the pages' own imports come
// through the module's DEPENDENCIES), registers it with ctest with the two
// variables above and GLIMMORA_SCREENSHOT_DIR=<build>/screenshots. With
// SCREENSHOTS the test gets the label "screenshots", so `ctest -L
// screenshots` renders every PNG.
//
// In a test (QTEST_MAIN):
//
//   glimmora::testing::ScreenHarness screen;
//   QVERIFY(screen.load(QUrl("qrc:/Glimmora/App/SettingsPage.qml"), {{"token", "abc"}}));
//   screen.type("customUrlField", "http://127.0.0.1:8080/");
//   screen.tap("applyCustomUrlButton");
//   QVERIFY(screen.isShown("healthText"));
//   QCOMPARE(screen.text("healthText"), u"Tokens gelöscht."_s);
//   screen.savePng("settings-tokens-deleted.png");
//
// The page is shown as the first page of a StackView that fills the window,
// as inside the app's modal sheet, so StackView.view works. find(), tap() and
// the other lookups fail the running test (QTest::qFail) with a clear message
// when the object is missing, hidden or disabled, and return a null/false
// value; wrap them in QVERIFY where the test must stop there.

#include <QImage>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace glimmora::testing {

class ScreenHarness {
public:
    static constexpr QSize defaultSize{390, 844};

    ScreenHarness();
    ~ScreenHarness();
    ScreenHarness(const ScreenHarness&) = delete;
    ScreenHarness& operator=(const ScreenHarness&) = delete;

    QQmlEngine& engine() { return *engine_; }
    QQuickWindow* window() const { return window_.get(); }

    // Loads the page into a fresh window of the given size. Fails the test
    // (and returns false) on QML errors; the errors are in the message.
    bool load(const QUrl& page, const QVariantMap& initialProperties = {}, QSize size = defaultSize);
    // The services every page loaded from now on gets as its `context`
    // (unless the initial properties name one). Not owned.
    void setPageContext(QObject* context) { pageContext_ = context; }
    // The loaded page's root item.
    QQuickItem* page() const { return page_; }

    // The object with this objectName anywhere in the window (items,
    // their non-visual children such as models, popups). Fails if missing.
    // With several of that name, the first one shown (see isShown), else
    // the first found (breadth-first from the window's content).
    QObject* find(const QString& objectName);
    // Like find, but a missing object is not a failure.
    QObject* tryFind(const QString& objectName) const;
    QQuickItem* findItem(const QString& objectName);

    // Real mouse press and release at the item's centre. Fails if the item is
    // missing, not shown or disabled.
    bool tap(const QString& objectName);
    // Press and release separately (to look at the pressed state).
    bool press(const QString& objectName);
    bool release(const QString& objectName);

    // Gives the item focus and types the text as key events (any Unicode).
    bool type(const QString& objectName, const QString& text);
    // Selects all text in the field and deletes it with key events.
    bool clear(const QString& objectName);

    // Visible (effectively, through all parents), not fully transparent, of
    // non-zero size and at least partly inside the window and any clipping
    // parent. A missing object is not shown (no failure).
    bool isShown(const QString& objectName) const;
    bool isEnabled(const QString& objectName);
    // The "text" property as a string. Fails if missing.
    QString text(const QString& objectName);
    QVariant property(const QString& objectName, const char* name);

    // Lets pending events, bindings and deferred deletes run.
    void settle();
    // Waits (event loop, bounded) until the predicate holds; false on timeout.
    // For asynchronous work such as a request to a local fake server.
    template <class Pred>
    bool waitUntil(Pred pred, int timeoutMs = 5000);

    QImage grab();
    // Writes the window as PNG into screenshotDir(); returns the full path
    // (empty and a test failure if it could not be written).
    QString savePng(const QString& fileName);
    // GLIMMORA_SCREENSHOT_DIR, else the build's screenshots folder.
    static QString screenshotDir();

private:
    // A QTest mouse function: press, release or click.
    using MouseAction = void (*)(QWindow*, Qt::MouseButton, Qt::KeyboardModifiers, QPoint, int);
    // The action with the left button at the item's centre, then settle().
    bool mouseAt(const QString& objectName, MouseAction action);
    bool waitFor(const std::function<bool()>& pred, int timeoutMs);
    bool pointerAt(const QString& objectName, QPointF& scenePos);
    bool shownItem(QQuickItem* item) const;

    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> host_;
    QPointer<QQuickItem> page_;
    QPointer<QObject> pageContext_;
};

template <class Pred>
bool ScreenHarness::waitUntil(Pred pred, int timeoutMs)
{
    return waitFor(std::function<bool()>(pred), timeoutMs);
}

} // namespace glimmora::testing
