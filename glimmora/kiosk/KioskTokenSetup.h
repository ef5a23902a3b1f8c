#pragma once

#include "ScreenModel.h"
#include "TokenStore.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {

// What the robot and the display setup share: the token typed once (trimmed,
// at least 8 characters, nothing a request header could not carry), kept in
// the token store under the role's kind, and from then on the kiosk in the
// form's place. A token the server refuses later (403 on the kiosk's poll)
// brings the form back with "Token ungültig – bitte neu einrichten"; only
// this role's token goes, the other roles keep theirs.
class KioskTokenSetup : public ScreenModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString tokenInput READ tokenInput WRITE setTokenInput NOTIFY tokenInputChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    // The kiosk shows instead of the form: active and a token stored.
    Q_PROPERTY(bool showsKiosk READ showsKiosk NOTIFY activeChanged)
    // The stored token the kiosk is built with ("" while none).
    Q_PROPERTY(QString kioskToken READ kioskToken NOTIFY activeChanged)
    Q_PROPERTY(bool hasCheckError READ hasCheckError NOTIFY checkErrorChanged)
    // Why the form shows again or the token was not taken ("" while none).
    Q_PROPERTY(QString checkError READ checkError NOTIFY checkErrorChanged)
    // The token field in clear text while typing (a long token is easily
    // mistyped behind dots).
    Q_PROPERTY(bool tokenShown READ tokenShown WRITE setTokenShown NOTIFY tokenShownChanged)
    // A check with the server runs.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    static constexpr int minimumTokenLength = 8;
    static constexpr const char* refusedText = "Token ungültig – bitte neu einrichten";

    ~KioskTokenSetup() override;

    QString tokenInput() const { return tokenInput_; }
    void setTokenInput(const QString& text);
    bool active() const { return active_; }
    bool showsKiosk() const;
    QString kioskToken() const;
    bool hasCheckError() const { return !checkError_.isEmpty(); }
    QString checkError() const { return checkError_; }
    bool tokenShown() const { return tokenShown_; }
    void setTokenShown(bool shown);
    bool busy() const { return busy_; }
    TokenKind kind() const { return kind_; }

    // Unicode space separators and tabs off both ends; line breaks stay.
    static QString trimmedToken(const QString& text);

    // The form's button: check, store, show the kiosk.
    Q_INVOKABLE void submit();
    QCoro::Task<> submitTask();
    // The kiosk's server refused the stored token.
    Q_INVOKABLE void tokenRefused();
    // The token store has no change signal: the page asks again when it is
    // shown, so tokens deleted in the settings bring the form back.
    Q_INVOKABLE void refresh();

signals:
    void tokenInputChanged();
    void activeChanged();
    void checkErrorChanged();
    void tokenShownChanged();
    void busyChanged();

protected:
    KioskTokenSetup(TokenKind kind, QObject* parent);
    // The stored token fills the form and, if usable, opens the kiosk.
    void start() override;
    // Whether the role asks the server before it takes a token.
    virtual bool checksWithServer() const { return false; }
    // The server's verdict: none when accepted, else the reason. Only
    // called when checksWithServer(); a throw counts as a refusal.
    virtual QCoro::Task<std::optional<QString>> checkWithServer(QString token);
    // A new token is stored.
    virtual void tokenAccepted() {}

private:
    std::optional<QString> storedToken() const;
    void setCheckError(const QString& text);
    void setBusy(bool busy);
    void accept(const QString& token);

    TokenKind kind_;
    QString tokenInput_;
    bool active_ = false;
    QString checkError_;
    bool tokenShown_ = false;
    bool busy_ = false;
};

} // namespace glimmora
