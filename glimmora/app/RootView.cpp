#include "RootView.h"

#include "NotificationCenter.h"
#include "StartupGate.h"

namespace glimmora {

RootView::RootView(QObject* parent) : ScreenModel(parent) {}

void RootView::start()
{
    connect(&context().notifications(), &NotificationCenter::posted, this,
            [this](const QString& name, const QVariant& object) {
                if (name == QLatin1String(NotificationCenter::openGallery))
                    receiveOpenGallery(object);
            });
    connect(&context().startupGate(), &StartupGate::openChanged, this, &RootView::updateScreen);
    // Opened like a tap on its row: held back until the tokens are read,
    // then the role's setup shows its kiosk for a stored token.
    if (!startRole_.isEmpty())
        chooseRole(startRole_);
    updateScreen();
}

void RootView::setStartRole(const QString& roleId)
{
    if (roleId == startRole_)
        return;
    startRole_ = roleId;
    emit startRoleChanged();
}

RootView::~RootView() = default;

void RootView::setPageOverrides(const QVariantMap& overrides)
{
    if (overrides == pageOverrides_)
        return;
    pageOverrides_ = overrides;
    emit pageOverridesChanged();
}

QUrl RootView::screenPageUrl(RoleSheet::Role role) const
{
    const RoleSheet sheet = RoleSheet::of(role);
    if (const auto it = pageOverrides_.constFind(sheet.id()); it != pageOverrides_.constEnd())
        return it->toUrl();
    return pageUrl(role);
}

QUrl RootView::pageUrl(RoleSheet::Role role)
{
    switch (role) {
    case RoleSheet::Role::visitor:
        return QUrl(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"));
    case RoleSheet::Role::selfie:
        return QUrl(QStringLiteral("qrc:/Glimmora/Selfie/SelfiePage.qml"));
    case RoleSheet::Role::robot:
        return QUrl(QStringLiteral("qrc:/Glimmora/Robot/RobotSetupPage.qml"));
    case RoleSheet::Role::admin:
        return QUrl(QStringLiteral("qrc:/Glimmora/Admin/AdminPage.qml"));
    case RoleSheet::Role::display:
        return QUrl(QStringLiteral("qrc:/Glimmora/Display/DisplaySetupPage.qml"));
    case RoleSheet::Role::photographer:
        return QUrl(QStringLiteral("qrc:/Glimmora/Photographer/PhotographerPage.qml"));
    }
    return {};
}

QUrl RootView::settingsUrl() { return QUrl(QStringLiteral("qrc:/Glimmora/App/SettingsPage.qml")); }

bool RootView::hasScreen(const QString& roleId)
{
    const auto role = RoleSheet::roleForId(roleId);
    return role && !pageUrl(*role).isEmpty();
}

void RootView::setSheet(std::optional<RoleSheet> sheet)
{
    if (sheet == sheet_)
        return;
    sheet_ = std::move(sheet);
    emit sheetChanged();
    updateScreen();
}

QVariant RootView::sheetValue() const
{
    if (!sheet_)
        return {};
    QVariantMap m{{QStringLiteral("id"), sheet_->id()}};
    m.insert(QStringLiteral("token"), sheet_->token ? QVariant(*sheet_->token) : QVariant());
    return m;
}

QVariant RootView::pendingTokenValue() const { return pendingToken_ ? QVariant(*pendingToken_) : QVariant(); }

void RootView::setShowSettings(bool show)
{
    if (show == showSettings_)
        return;
    showSettings_ = show;
    emit showSettingsChanged();
}

void RootView::chooseRole(const QString& roleId)
{
    const auto role = RoleSheet::roleForId(roleId);
    if (!role || screenPageUrl(*role).isEmpty())
        return;
    setSheet(RoleSheet::of(*role));
}

void RootView::closeSheet() { setSheet(std::nullopt); }

void RootView::receiveOpenGallery(const QVariant& object)
{
    if (object.metaType().id() != QMetaType::QString)
        return;
    const QString token = object.toString();
    if (pendingToken_ != token) {
        pendingToken_ = token;
        emit pendingTokenChanged();
    }
    setSheet(RoleSheet::visitor(token));
}

void RootView::updateScreen()
{
    const std::optional<QString> wanted = sheet_ ? std::optional(sheet_->id()) : std::nullopt;
    // Without its context no screen could get its services: held back.
    const bool gateOpen = hasContext() && context().startupGate().isOpen();
    const bool shown = !screenUrl_.isEmpty();
    // Same id and already shown (or still held back): keep the open screen.
    if (wanted == screenId_ && (shown || !gateOpen || !wanted)) {
        // A link to another gallery while one is open opens that one.
        const bool newLink = shown && sheet_ && sheet_->role == RoleSheet::Role::visitor && sheet_->token &&
            screenProperties_.value(QStringLiteral("token")) != QVariant(*sheet_->token);
        if (!newLink)
            return;
    }
    screenId_ = wanted;
    QUrl url;
    QVariantMap properties;
    if (sheet_ && gateOpen) {
        url = screenPageUrl(sheet_->role);
        if (sheet_->role == RoleSheet::Role::visitor) {
            // The link's token, else the last link's; a screen without
            // either starts with its scan and code entry.
            const std::optional<QString> token = sheet_->token ? sheet_->token : pendingToken_;
            if (token)
                properties.insert(QStringLiteral("token"), *token);
        }
    }
    if (url == screenUrl_ && properties == screenProperties_)
        return;
    screenUrl_ = url;
    screenProperties_ = properties;
    emit screenChanged();
}

} // namespace glimmora
