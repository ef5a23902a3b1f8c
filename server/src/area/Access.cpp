#include "area/Access.h"

#include "area/Replies.h"
#include "stand/Crypto.h"

namespace zelvo {

DeviceCheck deviceFor(Store& s, const Request& r, DeviceKind kind)
{
    if (!r.deviceToken || r.deviceToken->empty())
        return {std::nullopt, fail(401, kNoDeviceToken)};
    auto d = s.deviceByToken(hashToken(*r.deviceToken));
    if (!d || !d->active || d->kind != kind)
        return {std::nullopt, fail(403, kBadDeviceToken)};
    return {std::move(d), std::nullopt};
}

std::optional<Reply> adminCheck(Stand& stand, Store& s, const Request& r)
{
    if (!r.adminToken || r.adminToken->empty())
        return fail(401, "Nicht angemeldet.");
    if (!s.adminSessionValid(hashToken(*r.adminToken), stand.nowMs()))
        return fail(403, "Admin-Anmeldung ungültig oder abgelaufen.");
    return std::nullopt;
}

} // namespace zelvo
