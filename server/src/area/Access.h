#pragma once

#include "http/Message.h"
#include "stand/DeviceKind.h"
#include "stand/Stand.h"

#include <optional>

namespace zelvo {

// Who is asking: the device behind X-Device-Token, or an admin session
// behind X-Admin-Token. Call with the lock that guards s held.
struct DeviceCheck {
    std::optional<Device> device;
    std::optional<Reply> error;
};
DeviceCheck deviceFor(Store& s, const Request& r, DeviceKind kind);
std::optional<Reply> adminCheck(Stand& stand, Store& s, const Request& r);

} // namespace zelvo
