#pragma once

#include "InstanceConfig.h"

#include <QString>

namespace glimmora {

// The selfie page of the stand's web gallery with the robot's current code
// in it: a phone without the app scans it from the kiosk or the display.
// Joined like every other path of the instance, so a base URL typed
// without its closing "/" still gives a working link.
inline QString selfieWebLink(const InstanceConfig& instance, const QString& selfieCode)
{
    return instance.pathUrl(QStringLiteral("selfie.html#/s/") + selfieCode).toString();
}

} // namespace glimmora
