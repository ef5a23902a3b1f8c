#include "RobotSetupView.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "ScreenRequest.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"


namespace glimmora {

RobotSetupView::RobotSetupView(QObject* parent) : ScreenModel(parent) {}

void RobotSetupView::start()
{
    const std::optional<QString> stored = context().tokens().load(TokenKind::robot);
    tokenInput_ = stored.value_or(QString());
    active_ = stored.has_value();
    // One stored before such tokens were refused: the form says why instead
    // of a kiosk whose every poll is refused.
    if (stored) {
        if (const auto fault = tokenFault(*stored)) {
            active_ = false;
            setCheckError(QStringLiteral("Token ungültig: ") + *fault);
        }
    }
    emit tokenInputChanged();
    emit activeChanged();
}

RobotSetupView::~RobotSetupView() = default;

void RobotSetupView::setTokenInput(const QString& text)
{
    if (text == tokenInput_)
        return;
    tokenInput_ = text;
    emit tokenInputChanged();
}

bool RobotSetupView::showsKiosk() const
{
    return active_ && context().tokens().load(TokenKind::robot).has_value();
}

QString RobotSetupView::kioskToken() const
{
    return showsKiosk() ? context().tokens().load(TokenKind::robot).value_or(QString()) : QString();
}

QString RobotSetupView::trimmedToken(const QString& text)
{
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

void RobotSetupView::setCheckError(std::optional<QString> error)
{
    if (error == checkError_)
        return;
    checkError_ = std::move(error);
    emit checkErrorChanged();
}

void RobotSetupView::startRobot()
{
    startRobotTask();
}

QCoro::Task<> RobotSetupView::startRobotTask()
{
    const QString token = trimmedToken(tokenInput_);
    if (token.size() < minimumTokenLength) {
        setCheckError(QStringLiteral("Token zu kurz."));
        co_return;
    }
    if (const auto fault = tokenFault(token)) {
        setCheckError(QStringLiteral("Token ungültig: ") + *fault);
        co_return;
    }
    std::optional<QString> failure;
    try {
        auto answer = co_await request(this, context().client().get(QString::fromLatin1(Endpoints::robotStatus), {}, token));
        if (!answer)
            co_return;
    } catch (const RequestError& e) {
        failure = e.description();
    }
    if (failure) {
        setCheckError(QStringLiteral("Token ungültig: ") + *failure);
        co_return;
    }
    context().tokens().save(TokenKind::robot, token);
    // Photos held back under a refused token go with the new one.
    context().outbox().tokenChanged(TokenKind::robot);
    setCheckError(std::nullopt);
    // Re-announced even when already active: the stored token may be new.
    active_ = true;
    emit activeChanged();
}

} // namespace glimmora
