#include "RootView.h"

#include "NotificationCenter.h"
#include "StartupGate.h"

#include <QHash>

namespace glimmora {

RootView::RootView(QObject* parent) : QObject(parent)
{
    connect(&NotificationCenter::shared(), &NotificationCenter::posted, this,
            [this](const QString& name, const QVariant& object) {
                if (name == QLatin1String(NotificationCenter::openGallery))
                    receiveOpenGallery(object);
            });
    connect(&StartupGate::shared(), &StartupGate::openChanged, this, &RootView::updateScreen);
}

RootView::~RootView() = default;

namespace {
QHash<RoleSheet::Role, QUrl>& pageOverrides()
{
    static QHash<RoleSheet::Role, QUrl> overrides;
    return overrides;
}
} // namespace

void RootView::setPageUrlForTesting(RoleSheet::Role role, std::optional<QUrl> url)
{
    if (url)
        pageOverrides().insert(role, *url);
    else
        pageOverrides().remove(role);
}

QUrl RootView::pageUrl(RoleSheet::Role role)
{
    if (const auto it = pageOverrides().constFind(role); it != pageOverrides().constEnd())
        return *it;
    switch (role) {
    case RoleSheet::Role::visitor: return QUrl(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"));
    case RoleSheet::Role::selfie: return QUrl(QStringLiteral("qrc:/Glimmora/Selfie/SelfiePage.qml"));
    case RoleSheet::Role::robot: return QUrl(QStringLiteral("qrc:/Glimmora/Robot/RobotSetupPage.qml"));
    case RoleSheet::Role::photographer:
        return QUrl(QStringLiteral("qrc:/Glimmora/Photographer/PhotographerPage.qml"));
    case RoleSheet::Role::display:
    case RoleSheet::Role::admin: return {};
    }
    return {};
}

QUrl RootView::settingsUrl()
{
    return QUrl(QStringLiteral("qrc:/Glimmora/App/SettingsPage.qml"));
}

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

QVariant RootView::pendingTokenValue() const
{
    return pendingToken_ ? QVariant(*pendingToken_) : QVariant();
}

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
    if (!role || pageUrl(*role).isEmpty())
        return;
    setSheet(RoleSheet::of(*role));
}

void RootView::closeSheet()
{
    setSheet(std::nullopt);
}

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
    const bool gateOpen = StartupGate::shared().isOpen();
    const bool shown = !screenUrl_.isEmpty();
    // Same id and already shown (or still held back): keep the open screen.
    if (wanted == screenId_ && (shown || !gateOpen || !wanted))
        return;
    screenId_ = wanted;
    QUrl url;
    QVariantMap properties;
    if (sheet_ && gateOpen) {
        url = pageUrl(sheet_->role);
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
