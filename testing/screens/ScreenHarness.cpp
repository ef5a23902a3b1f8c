#include "ScreenHarness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QSet>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <deque>

namespace glimmora::testing {
namespace {

void fail(const QString& message)
{
    // QTest::qFail records the failure of the running test function; the
    // caller returns a null value, and the test stops at its next QVERIFY.
    QTest::qFail(qPrintable(message), __FILE__, __LINE__);
}

// One error per line; empty if the component has none, as when a page was created but its root is
// not an Item.
QString describe(const QQmlComponent& c)
{
    QStringList lines;
    for (const auto& e : c.errors())
        lines << e.toString();
    return lines.join(QLatin1Char('\n'));
}

// Searches breadth-first through both trees: childItems() reaches items whose QObject parent is
// elsewhere, children() reaches non-visual objects such as models. Matches nearest the root come
// first, which tryFind() uses for its fallback.
QList<QObject*> walkFind(QQuickItem* root, const QString& name)
{
    QList<QObject*> found;
    if (!root)
        return found;
    // An item is often both a visual and a QObject child of the same parent; without this set it
    // would be visited and reported twice.
    QSet<QObject*> seen;
    std::deque<QObject*> queue{root};
    while (!queue.empty()) {
        QObject* o = queue.front();
        queue.pop_front();
        if (!o || seen.contains(o))
            continue;
        seen.insert(o);
        if (o->objectName() == name)
            found << o;
        if (auto* item = qobject_cast<QQuickItem*>(o))
            for (QQuickItem* child : item->childItems())
                queue.push_back(child);
        for (QObject* child : o->children())
            queue.push_back(child);
    }
    return found;
}

} // namespace

ScreenHarness::ScreenHarness() : engine_(std::make_unique<QQmlEngine>())
{
    // The app's look; pages import QtQuick.Controls and get this style.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    engine_->addImportPath(QStringLiteral("qrc:/"));
}

ScreenHarness::~ScreenHarness()
{
    // The page first: while the host lives, the page's bindings still find
    // their parents and ids.
    delete page_.data();
    // Null if the object has already died, since QPointer clears itself, and deleting null does
    // nothing. The engine goes last because the objects it created must not outlive it.
    delete host_.data();
    window_.reset();
    engine_.reset();
}

bool ScreenHarness::load(const QUrl& pageUrl, const QVariantMap& initialProperties, QSize size)
{
    delete page_.data();
    delete host_.data();
    window_ = std::make_unique<QQuickWindow>();
    window_->setColor(Qt::black);
    window_->resize(size);
    window_->setTitle(pageUrl.fileName());

    QQmlComponent hostComponent(engine_.get(), QUrl(QStringLiteral("qrc:/glimmora/testing/screens/ScreenHost.qml")));
    host_ = qobject_cast<QQuickItem*>(hostComponent.create());
    if (!host_) {
        fail(QStringLiteral("screen harness host failed: ") + describe(hostComponent));
        return false;
    }
    host_->setParentItem(window_->contentItem());
    host_->setSize(QSizeF(size));

    QQmlComponent pageComponent(engine_.get(), pageUrl, QQmlComponent::PreferSynchronous);
    if (pageComponent.isLoading())
        waitFor([&] { return !pageComponent.isLoading(); }, 5000);
    if (!pageComponent.isReady()) {
        fail(QStringLiteral("cannot load %1:\n%2").arg(pageUrl.toString(), describe(pageComponent)));
        return false;
    }
    QVariantMap properties = initialProperties;
    if (pageContext_ && !properties.contains(QStringLiteral("context")))
        properties.insert(QStringLiteral("context"), QVariant::fromValue(pageContext_.data()));
    QObject* object = pageComponent.createWithInitialProperties(properties, engine_->rootContext());
    page_ = qobject_cast<QQuickItem*>(object);
    if (!page_) {
        delete object;
        fail(QStringLiteral("cannot create %1 (or it is not an Item):\n%2")
                 .arg(pageUrl.toString(), describe(pageComponent)));
        return false;
    }
    page_->setParent(host_);
    QVariant pushed;
    QMetaObject::invokeMethod(host_, "show", Q_RETURN_ARG(QVariant, pushed),
                              Q_ARG(QVariant, QVariant::fromValue(static_cast<QObject*>(page_.data()))));

    window_->show();
    if (!QTest::qWaitForWindowExposed(window_.get())) {
        fail(QStringLiteral("offscreen window was not exposed"));
        return false;
    }
    window_->requestActivate();
    // Key events reach the focus item either way; activation just matches the app.
    (void)QTest::qWaitForWindowActive(window_.get(), 1000);
    settle();
    return true;
}

void ScreenHarness::settle()
{
    // processEvents() leaves deferred deletes alone, so they are sent explicitly; the second round
    // handles what those deletions set off.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // Layouts and positioners place their children during polish; without this wait pointerAt()
    // could aim at old geometry.
    if (window_ && QQuickTest::qIsPolishScheduled(window_.get()))
        QQuickTest::qWaitForPolish(window_.get(), 2000);
}

bool ScreenHarness::waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    // The predicate is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0, and the last round of events still counts.
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The predicate is not tested again after this, so a state that lasts only a moment may be
    // gone when the caller looks.
    settle();
    return true;
}

QObject* ScreenHarness::tryFind(const QString& objectName) const
{
    if (!window_)
        return nullptr;
    const QList<QObject*> found = walkFind(window_->contentItem(), objectName);
    if (found.isEmpty())
        return nullptr;
    // Two sheets each have a close button, a pushed page may repeat the
    // names of the one below: the one on screen is meant.
    for (QObject* o : found)
        if (auto* item = qobject_cast<QQuickItem*>(o); item && shownItem(item))
            return o;
    // With no match on screen, the one nearest the root is returned, so text() and property() can
    // still read hidden items and models.
    return found.first();
}

QObject* ScreenHarness::find(const QString& objectName)
{
    QObject* o = tryFind(objectName);
    if (!o)
        fail(QStringLiteral("no object named \"%1\" on the screen").arg(objectName));
    return o;
}

QQuickItem* ScreenHarness::findItem(const QString& objectName)
{
    QObject* o = find(objectName);
    if (!o)
        return nullptr;
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item)
        fail(QStringLiteral("\"%1\" is a %2, not an item")
                 .arg(objectName, QString::fromLatin1(o->metaObject()->className())));
    return item;
}

bool ScreenHarness::isShown(const QString& objectName) const
{
    // Both the cast and shownItem() accept null, so a missing or non-visual object simply counts
    // as not shown.
    return shownItem(qobject_cast<QQuickItem*>(tryFind(objectName)));
}

bool ScreenHarness::shownItem(QQuickItem* item) const
{
    if (!item || !item->isVisible() || item->width() <= 0 || item->height() <= 0)
        return false;
    qreal opacity = 1.0;
    // isVisible() already includes hidden parents, but opacity() is the item's own value, so the
    // factors are multiplied up to the root: 1.0 inside a parent at 0 gives 0.
    for (QQuickItem* p = item; p; p = p->parentItem())
        opacity *= p->opacity();
    if (opacity <= 0.0)
        return false;
    // Cuts the item's scene rectangle down to the window and each clipping parent. In a window 844
    // high, an item 40 high at y 830 keeps 14 pixels and is shown; at y 844 nothing is left. An
    // item covered by another one still counts as shown.
    QRectF visible = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    visible &= QRectF(QPointF(0, 0), QSizeF(window_->size()));
    for (QQuickItem* p = item->parentItem(); p && !visible.isEmpty(); p = p->parentItem())
        if (p->clip())
            visible &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    return !visible.isEmpty();
}

bool ScreenHarness::isEnabled(const QString& objectName)
{
    // Unlike isShown(), this fails the test when the name is missing.
    QQuickItem* item = findItem(objectName);
    return item && item->isEnabled();
}

bool ScreenHarness::pointerAt(const QString& objectName, QPointF& scenePos)
{
    settle();
    QQuickItem* item = findItem(objectName);
    if (!item)
        return false;
    if (!isShown(objectName)) {
        fail(QStringLiteral("\"%1\" is not shown, cannot touch it").arg(objectName));
        return false;
    }
    if (!item->isEnabled()) {
        fail(QStringLiteral("\"%1\" is disabled, cannot touch it").arg(objectName));
        return false;
    }
    // The centre of the part that is on screen (a row may be half scrolled out).
    QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // The same cuts as in shownItem(), which has just found the result not empty. A row 40 high at
    // y 830 in a window 844 high is touched at y 837; its full centre, 850, would miss the window.
    r &= QRectF(QPointF(0, 0), QSizeF(window_->size()));
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
        if (p->clip())
            r &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    scenePos = r.center();
    return true;
}

bool ScreenHarness::mouseAt(const QString& objectName, MouseAction action)
{
    QPointF pos;
    if (!pointerAt(objectName, pos))
        return false;
    // Scene and window coordinates are the same here, so the point needs no mapping. The -1 leaves
    // the delay to QTest's default.
    action(window_.get(), Qt::LeftButton, Qt::NoModifier, pos.toPoint(), -1);
    settle();
    return true;
}

bool ScreenHarness::tap(const QString& objectName) { return mouseAt(objectName, &QTest::mouseClick); }

bool ScreenHarness::press(const QString& objectName) { return mouseAt(objectName, &QTest::mousePress); }

bool ScreenHarness::release(const QString& objectName) { return mouseAt(objectName, &QTest::mouseRelease); }

static void sendKey(QWindow* window, int key, Qt::KeyboardModifiers mods, const QString& text)
{
    // sendEvent() delivers at once, so each key is handled before the next is sent. The window
    // passes it on to the item with focus.
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(window, &release);
}

bool ScreenHarness::type(const QString& objectName, const QString& text)
{
    // The point is not used: pointerAt() serves as the check that the item is shown and enabled,
    // and focus is then set without a click.
    QPointF pos;
    if (!pointerAt(objectName, pos))
        return false;
    QQuickItem* item = findItem(objectName);
    item->forceActiveFocus(Qt::MouseFocusReason);
    // Focus that ends up on a child, as in a focus scope, is refused too: the named item itself
    // must hold it.
    if (window_->activeFocusItem() != item) {
        fail(QStringLiteral("\"%1\" does not take keyboard focus").arg(objectName));
        return false;
    }
    // Working by code point sends an emoji as one key event with its whole surrogate pair; going
    // by QChar would split it in two.
    const QList<uint> codepoints = text.toUcs4();
    for (uint cp : codepoints) {
        const char32_t c = cp;
        const QString one = QString::fromUcs4(&c, 1);
        int key = Qt::Key_unknown;
        // Qt's key codes for printable ASCII equal the upper-case character: "a" (0x61) becomes
        // 0x41, Qt::Key_A. Other characters keep Key_unknown and are carried by the event's text
        // alone.
        if (cp >= 0x20 && cp < 0x7f)
            key = QChar(char16_t(cp)).toUpper().unicode();
        sendKey(window_.get(), key, Qt::NoModifier, one);
    }
    settle();
    return true;
}

bool ScreenHarness::clear(const QString& objectName)
{
    QPointF pos;
    if (!pointerAt(objectName, pos))
        return false;
    QQuickItem* item = findItem(objectName);
    item->forceActiveFocus(Qt::MouseFocusReason);
    // Control+A selects everything, so a single Backspace empties the field. Going through keys
    // makes it a user edit, which setting the text property would not be.
    sendKey(window_.get(), Qt::Key_A, Qt::ControlModifier, QString());
    sendKey(window_.get(), Qt::Key_Backspace, Qt::NoModifier, QString());
    settle();
    return true;
}

QString ScreenHarness::text(const QString& objectName)
{
    QObject* o = find(objectName);
    if (!o)
        return {};
    const QVariant v = o->property("text");
    // Only a missing property is invalid; an empty string is a valid value and passes.
    if (!v.isValid())
        fail(QStringLiteral("\"%1\" has no text property").arg(objectName));
    return v.toString();
}

QVariant ScreenHarness::property(const QString& objectName, const char* name)
{
    QObject* o = find(objectName);
    // An unknown property name gives an invalid QVariant without failing the test; only a missing
    // object does that.
    return o ? o->property(name) : QVariant();
}

QImage ScreenHarness::grab()
{
    if (!window_)
        return {};
    // Pending changes have to reach the scene first, or the image would show the state before
    // them.
    settle();
    return window_->grabWindow();
}

QString ScreenHarness::screenshotDir()
{
    const QString env = qEnvironmentVariable("GLIMMORA_SCREENSHOT_DIR");
    if (!env.isEmpty())
        return env;
    // The build must define this macro as a string literal, since QStringLiteral accepts nothing
    // else.
    return QStringLiteral(GLIMMORA_DEFAULT_SCREENSHOT_DIR);
}

QString ScreenHarness::savePng(const QString& fileName)
{
    const QImage image = grab();
    // Also the case when nothing was loaded, as grab() then returns a null image.
    if (image.isNull()) {
        fail(QStringLiteral("could not grab the window for %1").arg(fileName));
        return {};
    }
    const QString dir = screenshotDir();
    // Creates missing parent folders and accepts an existing one. If it fails, the save below
    // fails too and reports the path.
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(fileName);
    if (!image.save(path, "PNG")) {
        fail(QStringLiteral("could not write %1").arg(path));
        return {};
    }
    return path;
}

} // namespace glimmora::testing
