#include "admin/Admin.h"

#include "admin/DeviceCookies.h"

#include "area/Access.h"
#include "area/Replies.h"
#include "stand/Crypto.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

constexpr int64_t kAdminSessionMs = 12 * 60 * kMinute;

Reply login(Stand& stand, DeviceCookies& devices, const Request& r)
{
    const std::string* pin = r.field("pin");
    if (!pin)
        return missing("pin");
    if (pin->size() > 128)
        return invalid("pin");
    std::optional<std::string> hash;
    {
        std::lock_guard lock(stand.lock());
        hash = stand.writer().setting("pin_hash");
    }
    if (!hash)
        return fail(409, "Am Stand ist noch keine PIN gesetzt.");
    const int64_t now = stand.nowMs();
    Limiters& limits = stand.limits();
    constexpr const char* kWait = "Zu viele Anmeldeversuche – bitte später erneut versuchen.";
    // Every attempt holds a slot until it proves right, so parallel guesses
    // cannot slip past the limits. A device that logged in before counts
    // only against its own allowance.
    const auto device = r.adminDevice ? devices.verify(*r.adminDevice, now) : std::nullopt;
    if (device) {
        if (!devices.failures().tryAcquire(*device, now))
            return fail(429, kWait);
    } else {
        if (!limits.loginPerIp.tryAcquire(r.clientIp, now))
            return fail(429, kWait);
        if (!limits.loginGlobal.tryAcquire("*", now)) {
            limits.loginPerIp.release(r.clientIp);
            return fail(429, kWait);
        }
    }
    if (!verifyPin(*hash, *pin))
        return fail(403, "PIN falsch.");
    if (device) {
        devices.failures().release(*device);
    } else {
        limits.loginPerIp.release(r.clientIp);
        limits.loginGlobal.release("*");
    }
    const std::string token = randomToken();
    {
        std::lock_guard lock(stand.lock());
        stand.writer().addAdminSession(hashToken(token), now, now + kAdminSessionMs);
    }
    const std::string cookie = devices.issue(now);
    Reply reply = answer(json{{"admin_token", token},
                              {"expires_at", double(now + kAdminSessionMs) / 1000.0},
                              {"device_cookie", cookie}});
    reply.headers["Set-Cookie"] = std::string(DeviceCookies::kCookieName) + "=" + cookie +
                                  "; Path=" + stand.config().basePath + "; Max-Age=" +
                                  std::to_string(DeviceCookies::kLifetimeMs / 1000) +
                                  "; HttpOnly; Secure; SameSite=Strict";
    return reply;
}

Reply adminArchive(Stand& stand, const Request& r)
{
    std::shared_lock lock(stand.lock());
    Store& s = stand.reader();
    if (auto e = adminCheck(stand, s, r))
        return *e;
    const int64_t now = stand.nowMs();
    const int64_t retention = stand.retentionMs();
    json groups = json::array();
    for (const auto& round : s.archivedRounds(200)) {
        const int64_t until = std::max(round.openUntilMs.value_or(0), round.graceUntilMs.value_or(0));
        const bool gone = round.deleted || round.purged || now >= *round.archivedMs + retention;
        groups.push_back(json{{"id", round.id},
                              {"token", round.galleryToken},
                              {"seconds_left", gone ? 0 : std::max<int64_t>(0, (until - now) / 1000)},
                              {"deleted", round.deleted},
                              {"count", s.photoCount(round.id)}});
    }
    return answer(json{{"groups", groups}});
}

Reply adminNext(Stand& stand, const Request& r)
{
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    if (auto e = adminCheck(stand, store, r))
        return *e;
    const int64_t now = stand.nowMs();
    const Round current = stand.currentRound();
    Transaction t(store.db());
    store.archiveRound(current.id, now, now + int64_t(stand.config().galleryOpenMinutes) * kMinute);
    const int64_t next = store.createRound(randomToken(), now);
    t.commit();
    return ok(json{{"archived", current.id}, {"round", next}});
}

Reply adminDeleteGroup(Stand& stand, const Request& r)
{
    std::lock_guard lock(stand.lock());
    if (auto e = adminCheck(stand, stand.writer(), r))
        return *e;
    const auto [id, badId] = idField(r, "id");
    if (badId)
        return *badId;
    const Round current = stand.currentRound();
    if (id == 0 || id == current.id) {
        stand.deletePhotos(current.id); // the round itself goes on
        return ok();
    }
    const auto round = stand.writer().roundById(id);
    if (!round)
        return fail(404, "Runde nicht gefunden.");
    stand.deleteRound(round->id);
    return ok();
}

Reply adminExtend(Stand& stand, const Request& r)
{
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    if (auto e = adminCheck(stand, store, r))
        return *e;
    const auto [id, badId] = idField(r, "id");
    if (badId)
        return *badId;
    const int64_t now = stand.nowMs();
    const auto round = store.roundById(id);
    if (id == 0 || (round && round->isCurrent()))
        return fail(409, "Die laufende Runde ist ohnehin freigeschaltet.");
    if (!round)
        return fail(404, "Runde nicht gefunden.");
    if (round->deleted)
        return fail(409, "Die Fotos dieser Runde sind gelöscht.");
    if (round->purged || now >= *round->archivedMs + stand.retentionMs())
        return fail(409, "Die Fotos dieser Runde sind nicht mehr gespeichert.");
    const int64_t until = now + int64_t(stand.config().extendMinutes) * kMinute;
    store.setGrace(round->id, until);
    return ok(json{{"grace_until", double(until) / 1000.0}});
}

} // namespace

void registerAdminArea(Router& router, Stand& stand)
{
    auto devices = std::make_shared<DeviceCookies>(stand);
    router.any("login", [&stand, devices](const Request& r) { return login(stand, *devices, r); });
    router.any("admin_archive", [&stand](const Request& r) { return adminArchive(stand, r); });
    router.any("admin_next", [&stand](const Request& r) { return adminNext(stand, r); });
    router.any("admin_delete_group", [&stand](const Request& r) { return adminDeleteGroup(stand, r); });
    router.any("admin_extend", [&stand](const Request& r) { return adminExtend(stand, r); });
}

} // namespace zelvo
