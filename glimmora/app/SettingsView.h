#pragma once

#include "ScreenModel.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

namespace glimmora {

class InstanceConfig;

// The settings screen: which backend instance the app talks to, a health
// check of it, and the deletion of every stored token.
class SettingsView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The context's InstanceConfig; the screen shows and sets its baseUrl.
    Q_PROPERTY(QObject* instance READ instanceObject NOTIFY contextChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl NOTIFY baseUrlChanged)
    // "production", "test", or "" when baseUrl is neither built-in URL.
    Q_PROPERTY(QString instanceChoice READ instanceChoice NOTIFY baseUrlChanged)
    Q_PROPERTY(QString customUrl READ customUrl WRITE setCustomUrl NOTIFY customUrlChanged)
    // "Aktuell: " and the base URL the app talks to, whichever it is.
    Q_PROPERTY(QString currentInstanceText READ currentInstanceText NOTIFY baseUrlChanged)
    // Why "Eigene URL übernehmen" took nothing ("" while nothing is wrong).
    Q_PROPERTY(QString urlError READ urlError NOTIFY urlErrorChanged)
    Q_PROPERTY(QString health READ health NOTIFY healthChanged)
    Q_PROPERTY(QString customUrlPlaceholder READ customUrlPlaceholder CONSTANT)
    // Which store holds the tokens, as the "Gerät" section shows it.
    Q_PROPERTY(QString credentialStore READ credentialStore NOTIFY contextChanged)

public:
    // Works on the context's InstanceConfig, the instance every request uses.
    explicit SettingsView(QObject* parent = nullptr);

    InstanceConfig& instance() const;
    QObject* instanceObject() const;
    QString baseUrl() const;
    QString instanceChoice() const;
    QString customUrl() const { return customUrl_; }
    QString currentInstanceText() const;
    QString urlError() const { return urlError_; }
    void setCustomUrl(const QString& text);
    QString health() const { return health_; }
    static QString customUrlPlaceholder();
    QString credentialStore() const;

    // Sets baseUrl to the built-in instance ("production" or "test").
    Q_INVOKABLE void chooseInstance(const QString& choice);
    // customUrl without the spaces and tabs at its ends; blank does nothing.
    Q_INVOKABLE void applyCustomUrl();
    // Asks the current instance for "health"; several may run at once and
    // each writes its result line when it finishes.
    Q_INVOKABLE void runHealthCheck();
    QCoro::Task<> runHealthCheckTask();
    // Deletes all five tokens; health becomes the notice.
    Q_INVOKABLE void clearAllTokens();

signals:
    void baseUrlChanged();
    void customUrlChanged();
    void urlErrorChanged();
    void healthChanged();

protected:
    void start() override;

private:
    void setHealth(const QString& text);

    QString customUrl_;
    QString urlError_;
    QString health_;
};

} // namespace glimmora
