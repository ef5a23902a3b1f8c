#pragma once

#include "ScreenModel.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The display role's first screen: the display token once, then the kiosk in
// its place, also on every later start while the token stays stored. The
// token is not checked here: a wrong one gives a kiosk that waits forever.
class DisplaySetupView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString tokenInput READ tokenInput WRITE setTokenInput NOTIFY tokenInputChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    // The kiosk shows instead of the form: active and a display token stored.
    Q_PROPERTY(bool showsKiosk READ showsKiosk NOTIFY activeChanged)
    // The stored display token the kiosk is built with ("" while none).
    Q_PROPERTY(QString kioskToken READ kioskToken NOTIFY activeChanged)
    // Why the token cannot be used ("" while nothing is wrong): a pasted
    // line break could not go into the kiosk's requests.
    Q_PROPERTY(QString checkError READ checkError NOTIFY checkErrorChanged)
public:
    static constexpr int minimumTokenLength = 8;

    explicit DisplaySetupView(QObject* parent = nullptr);
    ~DisplaySetupView() override;

    QString tokenInput() const { return tokenInput_; }
    void setTokenInput(const QString& text);
    bool active() const { return active_; }
    bool showsKiosk() const;
    QString kioskToken() const;
    QString checkError() const { return checkError_; }

    // Spaces and tabs off both ends; line breaks stay.
    static QString trimmedToken(const QString& text);

    // "Kiosk starten".
    Q_INVOKABLE void startKiosk();
    // The token store has no change signal: the page asks again when it is
    // shown, so tokens deleted in the settings bring the form back.
    Q_INVOKABLE void refresh();

signals:
    void tokenInputChanged();
    void activeChanged();
    void checkErrorChanged();

protected:
    void start() override;

private:
    std::optional<QString> storedToken() const;
    void setCheckError(const QString& text);

    QString tokenInput_;
    bool active_ = false;
    QString checkError_;
};

} // namespace glimmora
