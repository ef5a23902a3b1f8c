#pragma once

#include <QString>

namespace glimmora {

// The selfie page of the stand's web gallery with the robot's current code
// in it: a phone without the app scans it from the kiosk or the display.
// baseUrl is the instance's base URL, ending in "/".
inline QString selfieWebLink(const QString& baseUrl, const QString& selfieCode)
{
    return baseUrl + QStringLiteral("selfie.html#/s/") + selfieCode;
}

} // namespace glimmora
