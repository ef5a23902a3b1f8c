#include "CardFonts.h"

#include "CardFlowView.h"

#include <algorithm>

#include <QDir>
#include <QFontDatabase>
#include <QRawFont>
#include <QtDebug>

namespace glimmora {

CardFonts::CardFonts(QObject* parent) : QObject(parent)
{
    static const QStringList loaded = load(fontDir());
    families_ = loaded;
}

QString CardFonts::fontDir() { return QStringLiteral(":/glimmora/card-fonts"); }

QStringList CardFonts::load(const QString& dir)
{
    QStringList families;
    const QDir folder(dir);
    const bool present = folder.exists();
    if (!present)
        qWarning().noquote() << "glimmora: card fonts not found in" << dir << "- using the default font";
    for (const auto& font : CardFlowView::fonts) {
        QString family;
        if (present) {
            // The files are named after the key with dashes, one per script
            // subset ("reenie-beanie-latin-400-normal.ttf").
            const QString stem = QString::fromLatin1(font.key).replace(QLatin1Char('_'), QLatin1Char('-'));
            QStringList files = folder.entryList({stem + QStringLiteral("-*.ttf")}, QDir::Files, QDir::Name);
            // The subsets share family and style, and Qt keeps one face per
            // family and style: the last one added. That must be the subset
            // with the basic letters; were it the Latin Extended one, every
            // plain letter would fall back to the default font while the
            // family still reads as the handwriting.
            std::stable_partition(files.begin(), files.end(), [&](const QString& file) {
                return !QRawFont(folder.filePath(file), 12).supportsCharacter(QLatin1Char('a'));
            });
            for (const QString& file : files) {
                const int id = QFontDatabase::addApplicationFont(folder.filePath(file));
                const QStringList names = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
                if (family.isEmpty() && !names.isEmpty())
                    family = names.first();
            }
            if (family.isEmpty())
                qWarning().noquote() << "glimmora: no font file for" << font.label << "in" << dir;
        }
        families << family;
    }
    return families;
}

} // namespace glimmora
