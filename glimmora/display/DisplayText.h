#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace glimmora {

// The texts the display kiosk builds from a poll answer. Free functions so
// that the tests (and the QR decode check) see exactly what the screen draws.

// The round's gallery for a visitor's phone: the base URL exactly as stored,
// then "#/g/" and the gallery token.
QString displayGalleryLink(const QString& baseUrl, const QString& galleryToken);

// The Wi-Fi join code. Phones parse "WIFI:" fields split at ';' and ':', so
// any of \ ; , : " inside the SSID or password is escaped with a backslash;
// an open network says "T:nopass" and carries no password field, because
// "T:WPA" with an empty password never joins. None without an SSID.
std::optional<QString> displayWifiPayload(const std::optional<QString>& ssid, const std::optional<QString>& password);

} // namespace glimmora
