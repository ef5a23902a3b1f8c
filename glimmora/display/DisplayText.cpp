#include "DisplayText.h"

namespace glimmora {

QString displayGalleryLink(const QString& baseUrl, const QString& galleryToken)
{
    return baseUrl + QStringLiteral("#/g/") + galleryToken;
}

namespace {
QString escapedWifiField(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\\' || c == u';' || c == u',' || c == u':' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out;
}
} // namespace

std::optional<QString> displayWifiPayload(const std::optional<QString>& ssid, const std::optional<QString>& password)
{
    if (!ssid || ssid->isEmpty())
        return std::nullopt;
    const QString pass = password.value_or(QString());
    if (pass.isEmpty())
        return QStringLiteral("WIFI:T:nopass;S:") + escapedWifiField(*ssid) + QStringLiteral(";;");
    return QStringLiteral("WIFI:T:WPA;S:") + escapedWifiField(*ssid) + QStringLiteral(";P:") + escapedWifiField(pass) +
        QStringLiteral(";;");
}

} // namespace glimmora
