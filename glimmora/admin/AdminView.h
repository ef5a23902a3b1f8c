#pragma once

#include "ScreenModel.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {
class InstanceConfig;
}

namespace glimmora {

// The admin role: the PIN form until an admin token is known (from a login
// or kept in the token store), then the panel in its place.
class AdminView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY adminTokenChanged)
    Q_PROPERTY(QString adminToken READ adminTokenText NOTIFY adminTokenChanged)
    Q_PROPERTY(QString pin READ pin WRITE setPin NOTIFY pinChanged)
    Q_PROPERTY(bool canLogIn READ canLogIn NOTIFY pinChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
public:
    static constexpr int minimumPinLength = 4;
    static constexpr const char* noTokenError = "Antwort ohne Token – Aktion in Endpoints prüfen.";

    explicit AdminView(QObject* parent = nullptr);
    ~AdminView() override;

    const std::optional<QString>& adminToken() const { return adminToken_; }
    bool loggedIn() const { return adminToken_.has_value(); }
    QString adminTokenText() const { return adminToken_.value_or(QString()); }
    QString pin() const { return pin_; }
    void setPin(const QString& pin);
    bool canLogIn() const { return pin_.size() >= minimumPinLength; }
    const std::optional<QString>& error() const { return error_; }
    bool hasError() const { return error_.has_value(); }
    QString errorText() const { return error_.value_or(QString()); }

    // "Anmelden".
    Q_INVOKABLE void logIn();
    QCoro::Task<> logInTask();
    // "Abmelden" in the panel.
    Q_INVOKABLE void logOut();
    // The server refused the kept token: back to the form, saying why.
    Q_INVOKABLE void endSession();

    // The device cookie the stand at this instance gave on a login, if any.
    static std::optional<QString> deviceCookie(const InstanceConfig& config, const QString& instance);
    static void keepDeviceCookie(const InstanceConfig& config, const QString& instance, const QString& cookie);

signals:
    void adminTokenChanged();
    void pinChanged();
    void errorChanged();

protected:
    void start() override;

private:
    void setError(std::optional<QString> error);
    void setAdminToken(std::optional<QString> token);

    std::optional<QString> adminToken_;
    QString pin_;
    std::optional<QString> error_;
};

} // namespace glimmora
