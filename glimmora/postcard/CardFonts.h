#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The handwriting fonts of the card, from the same files the server lays the
// card out with (built into the app), so the editor shows roughly what will
// be printed. Loaded once per process; a font that cannot be loaded falls
// back to the default.
class CardFonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList families READ families CONSTANT)
public:
    explicit CardFonts(QObject* parent = nullptr);

    // The font families in the order of CardFlowView::fonts; "" for one that
    // is missing (the editor then uses the default font).
    QStringList families() const { return families_; }

    // Loads the files of every card font from dir; a missing folder gives a
    // warning and empty families.
    static QStringList load(const QString& dir);
    // The app's resource folder the build copied the fonts into.
    static QString fontDir();

private:
    QStringList families_;
};

} // namespace glimmora
