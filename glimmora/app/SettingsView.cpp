#include "SettingsView.h"

#include <QUrl>

#include "ApiError.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "Records.h"
#include "ScreenRequest.h"
#include "TokenStore.h"
#include "UserTexts.h"
#include "ZelvoClient.h"

namespace glimmora {
namespace {

bool isSpaceOrTab(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QString trimSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

SettingsView::SettingsView(QObject* parent) : ScreenModel(parent) {}

void SettingsView::start()
{
    connect(&instance(), &InstanceConfig::baseUrlChanged, this, &SettingsView::baseUrlChanged);
    // An own instance is shown where it can be changed.
    if (instanceChoice().isEmpty() && customUrl_.isEmpty())
        setCustomUrl(baseUrl());
    emit baseUrlChanged();
}

QString SettingsView::currentInstanceText() const { return QStringLiteral("Aktuell: ") + baseUrl(); }

QString SettingsView::credentialStore() const
{
    if (!hasContext())
        return {};
    switch (context().tokens().storeKind()) {
    case CredentialStoreKind::keyring:
        return QStringLiteral("Zugangsdaten: Schlüsselbund");
    case CredentialStoreKind::file:
        return QStringLiteral("Zugangsdaten: Datei (nur dieser Benutzer)");
    case CredentialStoreKind::memory:
        return QStringLiteral("Zugangsdaten: nur bis zum Beenden");
    }
    return {};
}

InstanceConfig& SettingsView::instance() const { return context().instance(); }

QObject* SettingsView::instanceObject() const { return hasContext() ? &instance() : nullptr; }

QString SettingsView::baseUrl() const { return hasContext() ? instance().baseUrl() : QString(); }

QString SettingsView::instanceChoice() const
{
    const QString url = baseUrl();
    if (url == InstanceConfig::productionBaseUrl())
        return QStringLiteral("production");
    if (url == InstanceConfig::testBaseUrl())
        return QStringLiteral("test");
    return {};
}

void SettingsView::setCustomUrl(const QString& text)
{
    if (text == customUrl_)
        return;
    customUrl_ = text;
    emit customUrlChanged();
}

QString SettingsView::customUrlPlaceholder() { return QStringLiteral("Eigene URL (z. B. http://192.168.1.5/)"); }

void SettingsView::chooseInstance(const QString& choice)
{
    if (choice == QLatin1String("production"))
        instance().setBaseUrl(InstanceConfig::productionBaseUrl());
    else if (choice == QLatin1String("test"))
        instance().setBaseUrl(InstanceConfig::testBaseUrl());
}

void SettingsView::applyCustomUrl()
{
    const QString url = trimSpacesAndTabs(customUrl_);
    if (url.isEmpty())
        return;
    // "192.168.1.5/zelvo/" would be taken as a path and every request fail
    // with "Serverfehler 500": said here, and the instance stays.
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString scheme = parsed.scheme().toLower();
    QString error;
    if (scheme != u"http" && scheme != u"https")
        error =
            QStringLiteral("Die Adresse muss mit http:// oder https:// beginnen (z. B. http://192.168.1.5/zelvo/).");
    else if (parsed.host().isEmpty())
        error = QStringLiteral("Nach http:// oder https:// fehlt der Rechner (z. B. http://192.168.1.5/zelvo/).");
    if (error != urlError_) {
        urlError_ = error;
        emit urlErrorChanged();
    }
    if (!error.isEmpty())
        return;
    instance().setBaseUrl(url);
}

void SettingsView::runHealthCheck() { runHealthCheckTask(); }

QCoro::Task<> SettingsView::runHealthCheckTask()
{
    try {
        auto answer = co_await request(this, context().client().get(QString::fromLatin1(Endpoints::health)));
        if (!answer)
            co_return;
        const std::optional<QString> version = HealthInfo::read(*answer).version;
        setHealth(QStringLiteral("OK – Version ") + version.value_or(QStringLiteral("?")));
    } catch (const RequestError& e) {
        setHealth(QString::fromUtf8(UserTexts::errorPrefix) + e.description());
    }
}

void SettingsView::clearAllTokens()
{
    context().tokens().clearAll();
    setHealth(QStringLiteral("Tokens gelöscht."));
}

void SettingsView::setHealth(const QString& text)
{
    if (text == health_)
        return;
    health_ = text;
    emit healthChanged();
}

} // namespace glimmora
