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

Reply login(Stand& stand, AdminLogin& admins, const Request& r)
{
    const std::string* pin = r.field("pin");
    if (!pin)
        return missing("pin");
    if (auto refused = admins.checkPin(r, *pin))
        return *refused;
    const int64_t now = stand.nowMs();
    const std::string token = randomToken();
    {
        std::lock_guard lock(stand.lock());
        stand.writer().addAdminSession(hashToken(token), now, now + kAdminSessionMs);
    }
    const AdminLogin::Cookie cookie = admins.deviceCookie(r, now);
    Reply reply = answer(json{{"admin_token", token},
                              {"expires_at", double(now + kAdminSessionMs) / 1000.0},
                              {"device_cookie", cookie.value}});
    reply.headers["Set-Cookie"] = cookie.header;
    return reply;
}

// A refused login says how long to wait, in whole minutes rounded up, in
// the text and in Retry-After.
Reply tooManyAttempts(int64_t waitMs)
{
    const int64_t minutes = std::max<int64_t>(1, (waitMs + kMinute - 1) / kMinute);
    Reply reply = fail(429,
                       "Zu viele Anmeldeversuche – bitte in " + std::to_string(minutes) +
                           (minutes == 1 ? " Minute" : " Minuten") + " erneut versuchen.");
    reply.headers["Retry-After"] = std::to_string((waitMs + 999) / 1000);
    return reply;
}

} // namespace

std::optional<Reply> AdminLogin::checkPin(const Request& r, const std::string& pin)
{
    if (pin.size() > 128)
        return invalid("pin");
    std::optional<std::string> hash;
    {
        std::lock_guard lock(stand_.lock());
        hash = stand_.writer().setting("pin_hash");
    }
    if (!hash)
        return fail(409, "Am Stand ist noch keine PIN gesetzt.");
    const int64_t now = stand_.nowMs();
    Limiters& limits = stand_.limits();
    // Every attempt holds a slot until it proves right, so parallel guesses
    // cannot slip past the limits. A device that logged in before counts
    // only against its own allowance.
    const auto device = r.adminDevice ? devices_.verify(*r.adminDevice, now) : std::nullopt;
    if (device) {
        if (!devices_.failures().tryAcquire(*device, now))
            return tooManyAttempts(devices_.failures().retryAfterMs(*device, now));
    } else {
        if (!limits.loginPerIp.tryAcquire(r.clientIp, now))
            return tooManyAttempts(limits.loginPerIp.retryAfterMs(r.clientIp, now));
        if (!limits.loginGlobal.tryAcquire("*", now)) {
            limits.loginPerIp.release(r.clientIp);
            return tooManyAttempts(limits.loginGlobal.retryAfterMs("*", now));
        }
    }
    if (!verifyPin(*hash, pin))
        return fail(403, "PIN falsch.");
    if (device) {
        devices_.failures().release(*device);
    } else {
        limits.loginPerIp.release(r.clientIp);
        limits.loginGlobal.release("*");
    }
    return std::nullopt;
}

AdminLogin::Cookie AdminLogin::deviceCookie(const Request& r, int64_t now)
{
    Cookie c;
    c.value = devices_.issue(now);
    c.header = std::string(DeviceCookies::kCookieName) + "=" + c.value + "; Path=" + stand_.config().basePath +
        "; Max-Age=" + std::to_string(DeviceCookies::kLifetimeMs / 1000) + "; HttpOnly; SameSite=Strict";
    if (r.viaTls)
        c.header += "; Secure";
    return c;
}

namespace admin {

Reply archive(Stand& stand, const AdminGate& allowed)
{
    std::shared_lock lock(stand.lock());
    Store& s = stand.reader();
    if (auto e = allowed(s))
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
    json body{{"groups", groups}, {"held", s.heldPhotoCount(now)}};
    // What "Fotos der aktuellen Runde löschen" would take.
    if (const auto current = s.currentRound())
        body["current"] = json{{"id", current->id}, {"count", s.photoCount(current->id)}};
    return answer(body);
}

Reply restore(Stand& stand, const AdminGate& allowed)
{
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    if (auto e = allowed(store))
        return *e;
    Transaction t(store.db());
    const auto restored = store.restoreHeldPhotos(stand.nowMs());
    t.commit();
    return ok(json{{"restored", restored.size()}});
}

Reply next(Stand& stand, const AdminGate& allowed)
{
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    if (auto e = allowed(store))
        return *e;
    const int64_t now = stand.nowMs();
    const Round current = stand.currentRound();
    // Archiving and creating commit together, so a failure in between cannot leave the stand
    // without a current round.
    Transaction t(store.db());
    store.archiveRound(current.id, now, now + int64_t(stand.config().galleryOpenMinutes) * kMinute);
    const int64_t next = store.createRound(randomToken(), now);
    t.commit();
    return ok(json{{"archived", current.id}, {"round", next}});
}

Reply deleteGroup(Stand& stand, const AdminGate& allowed, const Request& r)
{
    std::lock_guard lock(stand.lock());
    if (auto e = allowed(stand.writer()))
        return *e;
    const auto [id, badId] = idField(r, "id");
    if (badId)
        return *badId;
    const Round current = stand.currentRound();
    if (id == 0 || id == current.id) {
        // The photos are held back for a day, out of every listing and
        // fetch, and a restore brings them back.
        const int64_t held = stand.writer().holdPhotosOfRound(current.id, stand.nowMs() + kHeldPhotoMs);
        return ok(json{{"held", held}});
    }
    const auto round = stand.writer().roundById(id);
    if (!round)
        return fail(404, "Runde nicht gefunden.");
    stand.deleteRound(round->id);
    return ok();
}

Reply extend(Stand& stand, const AdminGate& allowed, const Request& r)
{
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    if (auto e = allowed(store))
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
    // Extended from whichever is later, now or the round's current end, so
    // a press always adds the full time.
    const int64_t end = std::max({now, round->openUntilMs.value_or(0), round->graceUntilMs.value_or(0)});
    const int64_t until = end + int64_t(stand.config().extendMinutes) * kMinute;
    Transaction t(store.db());
    store.setGrace(round->id, until);
    store.closeUnlocksOfRound(round->id);
    t.commit();
    return ok(json{{"grace_until", double(until) / 1000.0}, {"seconds_left", (until - now) / 1000}});
}

// The visitors' open unlock requests, newest first. Names, contacts and
// messages are personal data: they go to the admin and nowhere else.
Reply requests(Stand& stand, const AdminGate& allowed)
{
    std::shared_lock lock(stand.lock());
    Store& s = stand.reader();
    if (auto e = allowed(s))
        return *e;
    json requests = json::array();
    for (const auto& u : s.unlocks(200))
        requests.push_back(json{{"id", u.id},
                                {"round", u.roundId},
                                {"name", u.name},
                                {"contact", u.contact},
                                {"message", u.message},
                                {"created_at", double(u.createdMs) / 1000.0}});
    return answer(json{{"requests", requests}});
}

} // namespace admin

void registerAdminArea(Router& router, Stand& stand, std::shared_ptr<AdminLogin> admins)
{
    router.any("login", [&stand, admins](const Request& r) { return login(stand, *admins, r); });
    // The app sends the PIN in a form body: a URL's query ends up in logs
    // (a proxy's error log writes the request line) where a body does not.
    router.addForm("login", [&stand, admins](const Request& r) { return login(stand, *admins, r); });
    // The app's admin: a session token in X-Admin-Token.
    const auto gate = [&stand](const Request& r) { return [&stand, &r](Store& s) { return adminCheck(stand, s, r); }; };
    router.any("admin_archive", [&stand, gate](const Request& r) { return admin::archive(stand, gate(r)); });
    router.any("admin_next", [&stand, gate](const Request& r) { return admin::next(stand, gate(r)); });
    router.any("admin_delete_group",
               [&stand, gate](const Request& r) { return admin::deleteGroup(stand, gate(r), r); });
    router.any("admin_extend", [&stand, gate](const Request& r) { return admin::extend(stand, gate(r), r); });
    router.any("admin_requests", [&stand, gate](const Request& r) { return admin::requests(stand, gate(r)); });
    router.any("admin_restore", [&stand, gate](const Request& r) { return admin::restore(stand, gate(r)); });
}

} // namespace zelvo
