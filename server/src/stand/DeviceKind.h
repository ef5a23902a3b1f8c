#pragma once

#include <optional>
#include <string_view>

namespace zelvo {

// What a device token belongs to. The database stores the names below.
enum class DeviceKind { Robot, Display, Photographer };

constexpr std::string_view kindName(DeviceKind k)
{
    switch (k) {
    case DeviceKind::Robot:
        return "robot";
    case DeviceKind::Display:
        return "display";
    case DeviceKind::Photographer:
        return "photographer";
    }
    return "robot";
}

constexpr std::optional<DeviceKind> kindFromName(std::string_view s)
{
    for (DeviceKind k : {DeviceKind::Robot, DeviceKind::Display, DeviceKind::Photographer})
        if (kindName(k) == s)
            return k;
    return std::nullopt;
}

} // namespace zelvo
