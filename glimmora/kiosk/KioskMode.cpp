#include "KioskMode.h"

#include "ScreenAwake.h"

#include <QQuickWindow>

namespace glimmora {

KioskMode::KioskMode(QQuickItem* parent) : QQuickItem(parent) {}

KioskMode::~KioskMode() { disengage(false); }

void KioskMode::setContext(AppContext* context)
{
    if (context == context_)
        return;
    context_ = context;
    if (engaged_) {
        if (holding_)
            holding_->screenAwake().release();
        holding_ = context_;
        if (holding_)
            holding_->screenAwake().hold(QString::fromUtf8(reason));
    }
    emit contextChanged();
}

void KioskMode::setActive(bool active)
{
    if (active == active_)
        return;
    active_ = active;
    emit activeChanged();
    update();
}

void KioskMode::setFullScreen(bool fullScreen)
{
    if (fullScreen == fullScreen_)
        return;
    fullScreen_ = fullScreen;
    emit fullScreenChanged();
    if (engaged_) {
        disengage();
        update();
    }
}

void KioskMode::componentComplete()
{
    QQuickItem::componentComplete();
    complete_ = true;
    update();
}

void KioskMode::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange)
        update();
}

void KioskMode::update()
{
    QQuickWindow* w = complete_ && active_ ? window() : nullptr;
    if (engaged_ && w == window_)
        return;
    disengage();
    if (w)
        engage(w);
}

void KioskMode::engage(QQuickWindow* w)
{
    window_ = w;
    engaged_ = true;
    holding_ = context_;
    if (holding_)
        holding_->screenAwake().hold(QString::fromUtf8(reason));
    if (fullScreen_) {
        before_ = w->visibility();
        if (before_ != QWindow::FullScreen) {
            madeFullScreen_ = true;
            w->showFullScreen();
        }
    }
    markAncestors(true);
    emit engagedChanged();
}

void KioskMode::markAncestors(bool inside)
{
    if (!inside) {
        for (const QPointer<QQuickItem>& item : std::as_const(marked_))
            if (item)
                item->setProperty("kioskInside", std::max(0, item->property("kioskInside").toInt() - 1));
        marked_.clear();
        return;
    }
    for (QQuickItem* item = parentItem(); item; item = item->parentItem()) {
        if (item->metaObject()->indexOfProperty("kioskInside") < 0)
            continue;
        // A count: the page going and the one coming may overlap.
        item->setProperty("kioskInside", item->property("kioskInside").toInt() + 1);
        marked_.append(item);
    }
}

void KioskMode::disengage(bool notify)
{
    if (!engaged_)
        return;
    engaged_ = false;
    markAncestors(false);
    if (holding_)
        holding_->screenAwake().release();
    holding_.clear();
    if (madeFullScreen_ && window_ && window_->visibility() == QWindow::FullScreen) {
        if (before_ == QWindow::Hidden)
            window_->showNormal();
        else
            window_->setVisibility(before_);
    }
    madeFullScreen_ = false;
    window_.clear();
    if (notify)
        emit engagedChanged();
}

} // namespace glimmora
