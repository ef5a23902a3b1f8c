#pragma once

#include "ScreenModel.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

// The visitor's first screen: gets from the stand's QR code, a typed
// gallery code or a gallery link to the gallery of the current round. Once
// galleryToken is set the screen is the gallery.
class VisitorEntryView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // A token to open at once (from a gallery link), or undefined. Set once
    // by whoever creates the screen; later writes are ignored.
    Q_PROPERTY(QVariant token READ tokenValue WRITE setTokenValue NOTIFY tokenChanged)
    Q_PROPERTY(QString manualToken READ manualToken WRITE setManualToken NOTIFY manualTokenChanged)
    // undefined while the entry is shown, else the gallery being shown.
    Q_PROPERTY(QVariant galleryToken READ galleryTokenValue NOTIFY galleryTokenChanged)
    Q_PROPERTY(bool hasGalleryToken READ hasGalleryToken NOTIFY galleryTokenChanged)

public:
    explicit VisitorEntryView(QObject* parent = nullptr);
    explicit VisitorEntryView(std::optional<QString> token, QObject* parent = nullptr);

    const std::optional<QString>& token() const { return token_; }
    void setToken(std::optional<QString> token);
    QString manualToken() const { return manualToken_; }
    void setManualToken(const QString& text);
    const std::optional<QString>& galleryToken() const { return galleryToken_; }
    bool hasGalleryToken() const { return galleryToken_.has_value(); }

    QVariant tokenValue() const;
    void setTokenValue(const QVariant& value);
    QVariant galleryTokenValue() const;

    // The screen is shown: a link's token opens its gallery (nothing stored).
    void start() override;
    // "Öffnen": the typed code without the spaces and tabs around it.
    Q_INVOKABLE void openManualCode();
    // A QR code the scanner recognised; only a gallery link opens anything.
    Q_INVOKABLE void handleScannedCode(const QString& text);
    // "Code prüfen" on a gallery the server does not know: back to the
    // entry with the typed code kept for correcting; the wrong code is not
    // kept as the visitor's gallery.
    Q_INVOKABLE void backToEntry();

    // Spaces and tabs at both ends removed; line breaks and other white
    // space are kept.
    static QString trimSpacesAndTabs(const QString& text);

signals:
    void tokenChanged();
    void manualTokenChanged();
    void galleryTokenChanged();

private:
    void open(const QString& token);

    std::optional<QString> token_;
    bool tokenSet_ = false;
    QString manualToken_;
    std::optional<QString> galleryToken_;
};

} // namespace glimmora
