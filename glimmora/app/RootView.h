#pragma once

#include "RoleSheet.h"
#include "ScreenModel.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

// The role chooser. Holds which role screen is open (sheet), the token of
// the last gallery link (pendingToken) and whether settings are open, and
// observes "zvOpenGallery" for as long as it exists. Its `context` is the
// app's; the page hands it on to every screen it opens.
//
// The page shows screenUrl with screenProperties in a modal sheet. Both
// change only when a screen is to be created or closed: a new sheet value
// with the id of the open one (a second gallery link while the visitor is
// open) leaves the open screen as it is.
class RootView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // undefined, or { id: "visitor", token: <text or undefined> }
    Q_PROPERTY(QVariant sheet READ sheetValue NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetId READ sheetId NOTIFY sheetChanged)
    Q_PROPERTY(QVariant pendingToken READ pendingTokenValue NOTIFY pendingTokenChanged)
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
    Q_PROPERTY(QUrl screenUrl READ screenUrl NOTIFY screenChanged)
    Q_PROPERTY(QVariantMap screenProperties READ screenProperties NOTIFY screenChanged)
    Q_PROPERTY(QUrl settingsUrl READ settingsUrl CONSTANT)
    // Role id -> page shown in that role's place instead of the real one
    // (screen tests: a stand-in page, or a missing one). Set by whoever
    // makes the view, before a screen opens.
    Q_PROPERTY(QVariantMap pageOverrides READ pageOverrides WRITE setPageOverrides NOTIFY pageOverridesChanged)
    // A role opened as soon as the chooser starts (a kiosk started on boot);
    // set by the page before then.
    Q_PROPERTY(QString startRole READ startRole WRITE setStartRole NOTIFY startRoleChanged)

public:
    explicit RootView(QObject* parent = nullptr);
    ~RootView() override;

    const std::optional<RoleSheet>& sheet() const { return sheet_; }
    void setSheet(std::optional<RoleSheet> sheet);
    QVariant sheetValue() const;
    QString sheetId() const { return sheet_ ? sheet_->id() : QString(); }

    const std::optional<QString>& pendingToken() const { return pendingToken_; }
    QVariant pendingTokenValue() const;

    bool showSettings() const { return showSettings_; }
    void setShowSettings(bool show);

    QUrl screenUrl() const { return screenUrl_; }
    QVariantMap screenProperties() const { return screenProperties_; }
    static QUrl settingsUrl();

    // The page of each role, in one place. Empty for roles whose screens
    // are not part of the app yet.
    static QUrl pageUrl(RoleSheet::Role role);
    Q_INVOKABLE static bool hasScreen(const QString& roleId);
    QVariantMap pageOverrides() const { return pageOverrides_; }
    void setPageOverrides(const QVariantMap& overrides);
    QString startRole() const { return startRole_; }
    void setStartRole(const QString& roleId);
    // The page this view opens for role: its override, else pageUrl(role).
    QUrl screenPageUrl(RoleSheet::Role role) const;

    // A role row was tapped (visitor without a token). Roles without a
    // screen open nothing.
    Q_INVOKABLE void chooseRole(const QString& roleId);
    // The user closed the role screen (or it closed itself).
    Q_INVOKABLE void closeSheet();
    Q_INVOKABLE void openSettings() { setShowSettings(true); }
    Q_INVOKABLE void closeSettings() { setShowSettings(false); }

    // The "zvOpenGallery" observer: text opens the visitor's gallery, any
    // other object is ignored.
    void receiveOpenGallery(const QVariant& object);

signals:
    void sheetChanged();
    void pendingTokenChanged();
    void showSettingsChanged();
    void screenChanged();
    void pageOverridesChanged();
    void startRoleChanged();

protected:
    void start() override;

private:
    void updateScreen();

    std::optional<RoleSheet> sheet_;
    std::optional<QString> pendingToken_;
    bool showSettings_ = false;
    // The id of the screen that is shown (or held back by StartupGate).
    std::optional<QString> screenId_;
    QUrl screenUrl_;
    QVariantMap screenProperties_;
    QVariantMap pageOverrides_;
    QString startRole_;
};

} // namespace glimmora
