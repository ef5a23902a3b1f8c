#include "AdminView.h"

#include "ApiError.h"
#include "InstanceConfig.h"
#include "Endpoints.h"
#include "Records.h"
#include "TokenStore.h"
#include "UserTexts.h"
#include "ZelvoClient.h"

#include <QPointer>
#include <QSettings>

namespace glimmora {

namespace {

// The stand's device cookie gives this phone its own allowance of wrong PINs
// when others flood the login. It grants no rights, so it is no credential
// for the token store (whose admin entry is the admin token alone); it lives
// with the app's settings, tied to the instance that issued it, and is never
// sent to another one.
constexpr const char* kDeviceCookieKey = "zv_admin_device_cookie";
constexpr const char* kDeviceCookieInstanceKey = "zv_admin_device_instance";

} // namespace

std::optional<QString> AdminView::deviceCookie(const InstanceConfig& config, const QString& instance)
{
    QSettings settings = config.settings();
    if (settings.value(QString::fromLatin1(kDeviceCookieInstanceKey)).toString() != instance)
        return std::nullopt;
    const QString cookie = settings.value(QString::fromLatin1(kDeviceCookieKey)).toString();
    if (cookie.isEmpty())
        return std::nullopt;
    return cookie;
}

void AdminView::keepDeviceCookie(const InstanceConfig& config, const QString& instance, const QString& cookie)
{
    QSettings settings = config.settings();
    settings.setValue(QString::fromLatin1(kDeviceCookieInstanceKey), instance);
    settings.setValue(QString::fromLatin1(kDeviceCookieKey), cookie);
}

AdminView::AdminView(QObject* parent) : ScreenModel(parent) {}

AdminView::~AdminView() = default;

void AdminView::start()
{
    std::optional<QString> stored = context().tokens().load(TokenKind::admin);
    if (stored && stored->isEmpty())
        stored.reset();
    setAdminToken(std::move(stored));
}

void AdminView::setPin(const QString& pin)
{
    if (pin == pin_)
        return;
    pin_ = pin;
    emit pinChanged();
}

void AdminView::setError(std::optional<QString> error)
{
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
}

void AdminView::setAdminToken(std::optional<QString> token)
{
    if (token == adminToken_)
        return;
    adminToken_ = std::move(token);
    emit adminTokenChanged();
}

void AdminView::logIn() { logInTask(); }

QCoro::Task<> AdminView::logInTask()
{
    if (!hasContext())
        co_return;
    QPointer self(this);
    QueryFields fields;
    fields[QString::fromLatin1("pin")] = pin_;
    const QString instance = context().instance().baseUrl();
    ExtraHeaders headers;
    if (const std::optional<QString> cookie = deviceCookie(context().instance(), instance))
        headers.emplace_back(QByteArray("X-Admin-Device"), cookie->toUtf8());
    QJsonObject answer;
    std::optional<QString> failure;
    try {
        // In the body: a URL's query is written to proxies' logs.
        answer = co_await context().client().postForm(QString::fromLatin1(Endpoints::login), fields, headers);
    } catch (const RequestError& e) {
        failure = e.description();
    }
    if (!self)
        co_return;
    if (failure) {
        setError(std::move(failure));
        co_return;
    }
    const AdminLogin login = AdminLogin::read(answer);
    if (login.deviceCookie)
        keepDeviceCookie(context().instance(), instance, *login.deviceCookie);
    // An empty token counts as none: a panel holding it could only fail
    // every request.
    const std::optional<QString>& token = login.token;
    if (!token) {
        setError(QString::fromUtf8(noTokenError));
        co_return;
    }
    context().tokens().save(TokenKind::admin, *token);
    setAdminToken(token);
    setError(std::nullopt);
    setPin(QString());
}

void AdminView::endSession()
{
    logOut();
    setError(QString::fromUtf8(UserTexts::adminSessionEnded));
}

void AdminView::logOut()
{
    if (hasContext())
        context().tokens().save(TokenKind::admin, std::nullopt);
    setAdminToken(std::nullopt);
}

} // namespace glimmora
