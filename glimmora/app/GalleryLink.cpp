#include "GalleryLink.h"

namespace glimmora {

std::optional<QString> galleryTokenFromLink(const QString& text)
{
    static const QString marker = QStringLiteral("/g/");
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = at + marker.size();
    qsizetype end = start;
    // Walk by code point so letters outside the BMP (surrogate pairs) count.
    while (end < text.size()) {
        char32_t cp = text.at(end).unicode();
        qsizetype width = 1;
        if (text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text.at(end), text.at(end + 1));
            width = 2;
        }
        if (!QChar::isLetterOrNumber(cp))
            break;
        end += width;
    }
    if (end == start)
        return std::nullopt;
    return text.mid(start, end - start);
}

} // namespace glimmora
