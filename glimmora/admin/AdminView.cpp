#include "AdminView.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "Records.h"
#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QPointer>

namespace glimmora {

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

std::optional<QString> AdminView::tokenOf(const QJsonObject& answer)
{
    for (const char* key : {"admin_token", "token"}) {
        std::optional<QString> token = jsonString(answer, QString::fromLatin1(key));
        if (token && !token->isEmpty())
            return token;
    }
    return std::nullopt;
}

void AdminView::logIn()
{
    logInTask();
}

QCoro::Task<> AdminView::logInTask()
{
    if (!hasContext())
        co_return;
    QPointer self(this);
    QueryFields fields;
    fields[QString::fromLatin1("pin")] = pin_;
    QJsonObject answer;
    std::optional<QString> failure;
    try {
        answer = co_await context().client().get(QString::fromLatin1(Endpoints::login), fields);
    } catch (const RequestError& e) {
        failure = e.description();
    }
    if (!self)
        co_return;
    if (failure) {
        setError(std::move(failure));
        co_return;
    }
    const std::optional<QString> token = tokenOf(answer);
    if (!token) {
        setError(QString::fromUtf8(noTokenError));
        co_return;
    }
    context().tokens().save(TokenKind::admin, *token);
    setAdminToken(token);
    setError(std::nullopt);
    setPin(QString());
}

void AdminView::logOut()
{
    if (hasContext())
        context().tokens().save(TokenKind::admin, std::nullopt);
    setAdminToken(std::nullopt);
}

} // namespace glimmora
