#include "DisplaySetupView.h"

#include "TokenStore.h"
#include "ZelvoClient.h"

namespace glimmora {

DisplaySetupView::DisplaySetupView(QObject* parent) : ScreenModel(parent) {}

DisplaySetupView::~DisplaySetupView() = default;

void DisplaySetupView::start()
{
    const std::optional<QString> stored = storedToken();
    if (stored) {
        setTokenInput(*stored);
        // One stored before such tokens were refused: the form says why
        // instead of a kiosk that can never ask for its photos.
        if (const auto fault = tokenFault(*stored))
            setCheckError(QStringLiteral("Token ungültig: ") + *fault);
        else
            active_ = true;
    }
    emit activeChanged();
}

void DisplaySetupView::setCheckError(const QString& text)
{
    if (text == checkError_)
        return;
    checkError_ = text;
    emit checkErrorChanged();
}

std::optional<QString> DisplaySetupView::storedToken() const
{
    if (!hasContext())
        return std::nullopt;
    return context().tokens().load(TokenKind::display);
}

void DisplaySetupView::setTokenInput(const QString& text)
{
    if (text == tokenInput_)
        return;
    tokenInput_ = text;
    emit tokenInputChanged();
}

bool DisplaySetupView::showsKiosk() const
{
    return active_ && storedToken().has_value();
}

QString DisplaySetupView::kioskToken() const
{
    return showsKiosk() ? storedToken().value_or(QString()) : QString();
}

QString DisplaySetupView::trimmedToken(const QString& text)
{
    // Unicode space separators and the tab; line breaks are not blanks here.
    auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

void DisplaySetupView::startKiosk()
{
    if (!hasContext())
        return;
    const QString token = trimmedToken(tokenInput_);
    if (token.size() < minimumTokenLength)
        return;
    if (const auto fault = tokenFault(token)) {
        setCheckError(QStringLiteral("Token ungültig: ") + *fault);
        return;
    }
    setCheckError(QString());
    context().tokens().save(TokenKind::display, token);
    // Announced even when already active: the stored token may be new.
    active_ = true;
    emit activeChanged();
}

void DisplaySetupView::refresh()
{
    emit activeChanged();
}

} // namespace glimmora
