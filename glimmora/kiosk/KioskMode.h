#pragma once

#include "AppContext.h"

#include <QPointer>
#include <QQuickItem>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// Put on a kiosk page: while it is part of a shown window, the window is full
// screen and the screen stays awake; when it goes (or is switched off) the
// window gets its earlier state back and the screen may sleep again. A sheet
// around the page (any ancestor with an integer `kioskInside` property)
// counts the kiosks inside it, so it can drop its close controls.
class KioskMode : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // Screen tests keep their window size with fullScreen: false.
    Q_PROPERTY(bool fullScreen READ fullScreen WRITE setFullScreen NOTIFY fullScreenChanged)
    Q_PROPERTY(bool engaged READ engaged NOTIFY engagedChanged)
    // The page's services: the screen stays awake through its ScreenAwake.
    Q_PROPERTY(glimmora::AppContext* context READ context WRITE setContext NOTIFY contextChanged)
public:
    explicit KioskMode(QQuickItem* parent = nullptr);
    ~KioskMode() override;

    bool active() const { return active_; }
    void setActive(bool active);
    bool fullScreen() const { return fullScreen_; }
    void setFullScreen(bool fullScreen);
    bool engaged() const { return engaged_; }
    AppContext* context() const { return context_; }
    void setContext(AppContext* context);

    static constexpr const char* reason = "Fotoautomat";

signals:
    void activeChanged();
    void fullScreenChanged();
    void engagedChanged();
    void contextChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;

private:
    void update();
    void engage(QQuickWindow* window);
    void disengage(bool notify = true);
    // Tells the items around the page (the sheet it is shown in) that a
    // kiosk fills them: each with a `kioskInside` property gets it set.
    void markAncestors(bool inside);

    bool active_ = true;
    bool fullScreen_ = true;
    bool complete_ = false;
    bool engaged_ = false;
    QPointer<QQuickWindow> window_;
    QPointer<AppContext> context_;
    // The context whose screen is held: a release goes back to it, also
    // after the page swapped contexts.
    QPointer<AppContext> holding_;
    QWindow::Visibility before_ = QWindow::Windowed;
    bool madeFullScreen_ = false;
    QList<QPointer<QQuickItem>> marked_;
};

} // namespace glimmora
