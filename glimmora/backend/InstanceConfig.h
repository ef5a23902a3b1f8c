#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QUrl>

namespace glimmora {

// The one backend instance the app talks to, kept in QSettings under
// "zv_ios_base_url". The text is kept exactly as entered.
class InstanceConfig : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString baseUrl READ baseUrl WRITE setBaseUrl NOTIFY baseUrlChanged)
public:
    static constexpr const char* settingsKey = "zv_ios_base_url";

    // Loads the stored text (or the production URL) from the settings file
    // once; writes nothing.
    explicit InstanceConfig(QString settingsFile, QObject* parent = nullptr);

    // Where the user's settings live when nobody chose another file.
    static QString userSettingsFile();
    // The app's settings, in this instance's file (every screen that keeps
    // a setting goes through here, so a test's file is the only one touched).
    QSettings settings() const { return QSettings(settingsFile_, QSettings::NativeFormat); }
    QString settingsFile() const { return settingsFile_; }

    // Built-in instances; the host is a build setting.
    static QString productionBaseUrl();
    static QString testBaseUrl();

    QString baseUrl() const { return baseUrl_; }
    // Notifies, then stores, also when the text is unchanged.
    void setBaseUrl(const QString& url);

    // base URL, "/" if missing, "photo.php?id=<id>&t=<token>"; characters of
    // the token that cannot stand in a query are percent-encoded.
    Q_INVOKABLE QUrl photoUrl(qint64 photoId, const QString& token) const;
    // base URL, "/" if missing, and a path of the backend's own below it.
    QUrl pathUrl(const QString& path) const;

signals:
    void baseUrlChanged();

private:
    QString settingsFile_;
    QString baseUrl_;
};

} // namespace glimmora
