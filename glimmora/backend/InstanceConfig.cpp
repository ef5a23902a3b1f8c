#include "InstanceConfig.h"

#include <QSettings>

namespace glimmora {

namespace {

QString withSlash(QString base)
{
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base;
}

} // namespace

InstanceConfig::InstanceConfig(QString settingsFile, QObject* parent)
    : QObject(parent), settingsFile_(std::move(settingsFile))
{
    // Nothing is written here: the default becomes a stored choice only
    // when the user picks an instance.
    const QString stored = settings().value(QLatin1String(settingsKey)).toString();
    baseUrl_ = stored.isEmpty() ? productionBaseUrl() : stored;
}

QString InstanceConfig::userSettingsFile()
{
    // The file the app has always used, named once so every reader and
    // writer agrees on it.
    return QSettings(QStringLiteral("Glimmora"), QStringLiteral("glimmora")).fileName();
}

QString InstanceConfig::productionBaseUrl() { return QStringLiteral("https://" GLIMMORA_PRODUCTION_HOST "/zelvo/"); }

QString InstanceConfig::testBaseUrl() { return QStringLiteral("https://" GLIMMORA_PRODUCTION_HOST "/test/zelvo/"); }

void InstanceConfig::setBaseUrl(const QString& url)
{
    baseUrl_ = url;
    emit baseUrlChanged();
    QSettings settings = this->settings();
    settings.setValue(QLatin1String(settingsKey), url);
    settings.sync();
}

QUrl InstanceConfig::photoUrl(qint64 photoId, const QString& token) const
{
    // A hand-typed gallery code may hold "&", "#" or spaces; encoded, it
    // still reaches photo.php as the one "t" value.
    const QString text = withSlash(baseUrl_) + QStringLiteral("photo.php?id=") + QString::number(photoId) +
        QStringLiteral("&t=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
    return QUrl(text);
}

QUrl InstanceConfig::pathUrl(const QString& path) const { return QUrl(withSlash(baseUrl_) + path); }

} // namespace glimmora
