#include "display/Display.h"

#include "area/Replies.h"
#include "selfie/Codes.h"
#include "stand/Crypto.h"

#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

// nullopt: the robot's code is stale and mayRenewCode is false.
std::optional<Reply> displayAnswer(Stand& stand, Store& s, const Request& r, bool mayRenewCode)
{
    const auto d = s.deviceByToken(hashToken(*r.field("token")));
    if (!d || !d->active || d->kind != DeviceKind::Display)
        return fail(403, kBadDeviceToken);
    const auto round = s.currentRound();
    json b{{"photos", photoList(round ? s.photoIdsOfRound(round->id) : std::vector<int64_t>())},
           {"gallery_token", round ? round->galleryToken : std::string()}};
    auto robots = s.activeRobots();
    if (!robots.empty()) {
        const int64_t now = stand.nowMs();
        if (!codeIsFresh(stand.config(), robots.front(), now)) {
            if (!mayRenewCode)
                return std::nullopt;
            freshCode(stand, robots.front(), now, false);
        }
        b["selfie_code"] = json{{"code", robots.front().selfieCode}};
    }
    stand.sawDevice(d->id, stand.nowMs());
    const LiveSettings live = stand.live();
    if (!live.wifiSsid.empty())
        b["wifi"] = json{{"ssid", live.wifiSsid}, {"password", live.wifiPassword}};
    return answer(b);
}

Reply displayStatus(Stand& stand, const Request& r)
{
    const std::string* token = r.field("token");
    if (!token || token->empty())
        return fail(401, kNoDeviceToken);
    {
        std::shared_lock lock(stand.lock());
        if (auto reply = displayAnswer(stand, stand.reader(), r, false))
            return *reply;
    }
    std::lock_guard lock(stand.lock());
    return *displayAnswer(stand, stand.writer(), r, true);
}

} // namespace

void registerDisplayArea(Router& router, Stand& stand)
{
    router.any("display_status", [&stand](const Request& r) { return displayStatus(stand, r); });
}

} // namespace zelvo
