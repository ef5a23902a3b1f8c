#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

// Screens name icons by the phone platform's symbol names ("gearshape",
// "camera.viewfinder" ...). This is the one place that maps them to glyphs of
// the Material Design Icons font (Debian: fonts-materialdesignicons-webfont);
// the glyph code points come from the font's own SVG at build time.
class IconTable : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
public:
    explicit IconTable(QObject* parent = nullptr);

    // Registers the embedded icon font with the application (once).
    static QString fontFamily();
    // Path of the embedded font file (a Qt resource).
    static QString fontResource();

    // The text to draw for a symbol name; empty for an unknown name.
    Q_INVOKABLE QString glyph(const QString& symbolName) const;
    Q_INVOKABLE bool contains(const QString& symbolName) const;
    Q_INVOKABLE QStringList symbolNamesList() const { return symbolNames(); }

    // Every symbol name the table knows, in table order.
    static QStringList symbolNames();
    // The font's glyph name a symbol maps to ("gearshape" -> "settings").
    static std::optional<QString> glyphName(const QString& symbolName);
    // The code point of a font glyph name, from the font's SVG.
    static std::optional<char32_t> fontCodepoint(const QString& glyphName);
    // The code point for a symbol name.
    static std::optional<char32_t> codepoint(const QString& symbolName);
};

} // namespace glimmora
