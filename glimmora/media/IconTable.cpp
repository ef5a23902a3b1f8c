#include "IconTable.h"

#include <QFontDatabase>
#include <QHash>
#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <mutex>

namespace glimmora {
namespace {

Q_LOGGING_CATEGORY(lcIcons, "glimmora.icons")

struct FontGlyph {
    const char* name;
    char32_t codepoint;
};

constexpr FontGlyph fontGlyphs[] = {
#include "MdiGlyphs.inc"
};

struct SymbolMapping {
    const char* symbol;
    const char* glyph;
};

// Symbol name -> Material Design Icons glyph name. Pick the glyph that reads
// closest to the symbol at a glance; the font has no outline/fill pairs, so
// "camera" and "camera.fill" share one glyph.
constexpr SymbolMapping symbolTable[] = {
    {"camera", "camera"},
    {"camera.aperture", "camera-iris"},
    {"camera.badge.ellipsis", "camera-timer"},
    {"camera.fill", "camera"},
    {"camera.metering.matrix", "grid"},
    {"camera.on.rectangle", "camera-enhance"},
    {"camera.viewfinder", "image-filter-center-focus"},
    {"checkmark", "check"},
    {"checkmark.circle", "check-circle"},
    {"chevron.left", "chevron-left"},
    {"chevron.right", "chevron-right"},
    {"clock.badge.exclamationmark", "clock-alert"},
    {"crop", "crop"},
    {"envelope.circle", "email"},
    {"exclamationmark.triangle", "alert"},
    {"face.smiling", "emoticon-happy"},
    {"figure.wave", "human-greeting"},
    {"flask", "flask"},
    {"forward.end.fill", "skip-forward"},
    {"gearshape", "settings"},
    {"icloud.and.arrow.up", "cloud-upload"},
    {"key.viewfinder", "key-variant"},
    {"lock.shield", "security"},
    {"number", "pound"},
    {"person.crop.circle", "account-circle"},
    {"photo", "image"},
    {"photo.circle", "image-album"},
    {"photo.on.rectangle", "image-multiple"},
    {"qrcode.viewfinder", "qrcode-scan"},
    {"trash", "delete"},
    {"tv", "television"},
    {"web.camera", "webcam"},
    {"xmark", "close"},
};

const QHash<QString, char32_t>& fontIndex()
{
    static const QHash<QString, char32_t> index = [] {
        QHash<QString, char32_t> h;
        h.reserve(int(std::size(fontGlyphs)));
        for (const auto& g : fontGlyphs)
            h.insert(QString::fromLatin1(g.name), g.codepoint);
        return h;
    }();
    return index;
}

} // namespace

IconTable::IconTable(QObject* parent) : QObject(parent) { fontFamily(); }

QString IconTable::fontResource() { return QStringLiteral(":/Glimmora/Media/fonts/materialdesignicons-webfont.ttf"); }

QString IconTable::fontFamily()
{
    static std::once_flag once;
    static QString family;
    std::call_once(once, [] {
        const int id = QFontDatabase::addApplicationFont(fontResource());
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            qCWarning(lcIcons) << "icon font could not be loaded from" << fontResource();
            family = QStringLiteral("Material Design Icons");
        } else {
            family = families.first();
        }
    });
    return family;
}

QString IconTable::glyph(const QString& symbolName) const
{
    const auto cp = codepoint(symbolName);
    if (!cp) {
        if (!symbolName.isEmpty())
            qCWarning(lcIcons) << "no icon for symbol" << symbolName;
        return {};
    }
    const char32_t c = *cp;
    return QString::fromUcs4(&c, 1);
}

bool IconTable::contains(const QString& symbolName) const { return codepoint(symbolName).has_value(); }

QStringList IconTable::symbolNames()
{
    QStringList names;
    for (const auto& m : symbolTable)
        names << QString::fromLatin1(m.symbol);
    return names;
}

std::optional<QString> IconTable::glyphName(const QString& symbolName)
{
    const auto it = std::find_if(std::begin(symbolTable), std::end(symbolTable),
                                 [&](const SymbolMapping& m) { return symbolName == QLatin1String(m.symbol); });
    if (it == std::end(symbolTable))
        return std::nullopt;
    return QString::fromLatin1(it->glyph);
}

std::optional<char32_t> IconTable::fontCodepoint(const QString& glyphName)
{
    const auto& index = fontIndex();
    const auto it = index.constFind(glyphName);
    if (it == index.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<char32_t> IconTable::codepoint(const QString& symbolName)
{
    const auto name = glyphName(symbolName);
    if (!name)
        return std::nullopt;
    return fontCodepoint(*name);
}

} // namespace glimmora
