#include "KioskTokenSetup.h"

#include "ApiError.h"
#include "ScreenRequest.h"
#include "UserTexts.h"
#include "ZelvoClient.h"

namespace glimmora {

KioskTokenSetup::KioskTokenSetup(TokenKind kind, QObject* parent) : ScreenModel(parent), kind_(kind) {}

KioskTokenSetup::~KioskTokenSetup() = default;

void KioskTokenSetup::start()
{
    const std::optional<QString> stored = storedToken();
    if (stored) {
        setTokenInput(*stored);
        // One stored before such tokens were refused: the form says why
        // instead of a kiosk whose every request would fail.
        if (const auto fault = tokenFault(*stored))
            setCheckError(QString::fromUtf8(UserTexts::tokenInvalidPrefix) + *fault);
        else
            active_ = true;
    }
    emit activeChanged();
}

std::optional<QString> KioskTokenSetup::storedToken() const
{
    if (!hasContext())
        return std::nullopt;
    return context().tokens().load(kind_);
}

void KioskTokenSetup::setTokenInput(const QString& text)
{
    if (text == tokenInput_)
        return;
    tokenInput_ = text;
    emit tokenInputChanged();
}

void KioskTokenSetup::setTokenShown(bool shown)
{
    if (shown == tokenShown_)
        return;
    tokenShown_ = shown;
    emit tokenShownChanged();
}

bool KioskTokenSetup::showsKiosk() const { return active_ && storedToken().has_value(); }

QString KioskTokenSetup::kioskToken() const { return showsKiosk() ? storedToken().value_or(QString()) : QString(); }

QString KioskTokenSetup::trimmedToken(const QString& text)
{
    auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

void KioskTokenSetup::setCheckError(const QString& text)
{
    if (text == checkError_)
        return;
    checkError_ = text;
    emit checkErrorChanged();
}

void KioskTokenSetup::setBusy(bool busy)
{
    if (busy == busy_)
        return;
    busy_ = busy;
    emit busyChanged();
}

void KioskTokenSetup::submit() { submitTask(); }

QCoro::Task<std::optional<QString>> KioskTokenSetup::checkWithServer(QString) { co_return std::nullopt; }

QCoro::Task<> KioskTokenSetup::submitTask()
{
    if (!hasContext())
        co_return;
    const QString token = trimmedToken(tokenInput_);
    if (token.size() < minimumTokenLength) {
        setCheckError(QStringLiteral("Token zu kurz."));
        co_return;
    }
    if (const auto fault = tokenFault(token)) {
        setCheckError(QString::fromUtf8(UserTexts::tokenInvalidPrefix) + *fault);
        co_return;
    }
    if (checksWithServer()) {
        setBusy(true);
        std::optional<QString> refusal;
        try {
            auto checked = co_await request(this, checkWithServer(token));
            if (!checked)
                co_return; // the screen closed while the server was asked
            refusal = *checked;
        } catch (const RequestError& e) {
            refusal = e.description();
        }
        setBusy(false);
        if (refusal) {
            setCheckError(QString::fromUtf8(UserTexts::tokenInvalidPrefix) + *refusal);
            co_return;
        }
    }
    accept(token);
}

void KioskTokenSetup::accept(const QString& token)
{
    context().tokens().save(kind_, token);
    tokenAccepted();
    setCheckError(QString());
    // Announced even when already active: the stored token may be new.
    active_ = true;
    emit activeChanged();
}

void KioskTokenSetup::tokenRefused()
{
    if (!hasContext() || !active_)
        return;
    // This role's token only: a robot kiosk's refusal must not log the
    // admin out or unregister the photographer on the same device.
    context().tokens().save(kind_, std::nullopt);
    setCheckError(QString::fromUtf8(refusedText));
    active_ = false;
    emit activeChanged();
}

void KioskTokenSetup::refresh() { emit activeChanged(); }

} // namespace glimmora
