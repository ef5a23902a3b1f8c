#include "VisitorEntryView.h"

#include "GalleryLink.h"
#include "TokenStore.h"

namespace glimmora {

VisitorEntryView::VisitorEntryView(QObject* parent) : ScreenModel(parent) {}

VisitorEntryView::VisitorEntryView(std::optional<QString> token, QObject* parent) : ScreenModel(parent)
{
    setToken(std::move(token));
}

void VisitorEntryView::setToken(std::optional<QString> token)
{
    if (tokenSet_)
        return;
    tokenSet_ = true;
    // A gallery token is never empty: an empty text is no token.
    if (token && token->isEmpty())
        token.reset();
    token_ = std::move(token);
    emit tokenChanged();
}

QVariant VisitorEntryView::tokenValue() const { return token_ ? QVariant(*token_) : QVariant(); }

void VisitorEntryView::setTokenValue(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        setToken(std::nullopt);
    else
        setToken(value.toString());
}

QVariant VisitorEntryView::galleryTokenValue() const { return galleryToken_ ? QVariant(*galleryToken_) : QVariant(); }

void VisitorEntryView::setManualToken(const QString& text)
{
    if (text == manualToken_)
        return;
    manualToken_ = text;
    emit manualTokenChanged();
}

void VisitorEntryView::start()
{
    // The link was already the visitor's choice; it is not remembered.
    if (token_ && !galleryToken_) {
        galleryToken_ = *token_;
        emit galleryTokenChanged();
    }
}

QString VisitorEntryView::trimSpacesAndTabs(const QString& text)
{
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype first = 0;
    qsizetype end = text.size();
    while (first < end && blank(text[first]))
        ++first;
    while (end > first && blank(text[end - 1]))
        --end;
    return text.mid(first, end - first);
}

void VisitorEntryView::openManualCode()
{
    // The field expects the bare code: a typed link is taken as it stands.
    const QString code = trimSpacesAndTabs(manualToken_);
    if (code.isEmpty())
        return;
    open(code);
}

void VisitorEntryView::handleScannedCode(const QString& text)
{
    // Anything but a gallery link (a Wi-Fi notice, a bare code) is ignored
    // and the scanner keeps looking.
    const std::optional<QString> token = galleryTokenFromLink(text);
    if (!token)
        return;
    open(*token);
}

void VisitorEntryView::backToEntry()
{
    if (!galleryToken_)
        return;
    if (context().tokens().load(TokenKind::gallery) == galleryToken_)
        context().tokens().save(TokenKind::gallery, std::nullopt);
    galleryToken_.reset();
    emit galleryTokenChanged();
}

void VisitorEntryView::open(const QString& token)
{
    galleryToken_ = token;
    context().tokens().save(TokenKind::gallery, token);
    emit galleryTokenChanged();
}

} // namespace glimmora
