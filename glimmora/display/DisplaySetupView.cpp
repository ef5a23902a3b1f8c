#include "DisplaySetupView.h"

#include "TokenStore.h"

namespace glimmora {

DisplaySetupView::DisplaySetupView(QObject* parent) : ScreenModel(parent) {}

DisplaySetupView::~DisplaySetupView() = default;

void DisplaySetupView::start()
{
    const std::optional<QString> stored = storedToken();
    if (stored) {
        setTokenInput(*stored);
        active_ = true;
    }
    emit activeChanged();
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
