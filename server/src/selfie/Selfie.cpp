#include "selfie/Selfie.h"

#include "area/Replies.h"
#include "selfie/Codes.h"
#include "stand/Crypto.h"

#include <sodium.h>

#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

bool sameCode(const std::string& a, const std::string& b)
{
    return a.size() == 6 && b.size() == 6 && sodium_memcmp(a.data(), b.data(), 6) == 0;
}

Reply selfieBegin(Stand& stand, const Request& r)
{
    const std::string* code = r.field("code");
    if (!code)
        return missing("code");
    if (code->size() > 64)
        return invalid("code");
    const int64_t now = stand.nowMs();
    if (!stand.limits().selfieAttempts.tryAcquire(r.clientIp, now))
        return fail(429, kTooMany);
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    bool gate = false;
    std::optional<int64_t> robotId;
    if (isSixDigits(*code)) {
        for (auto& robot : store.activeRobots()) {
            if (sameCode(freshCode(stand, robot, now, false), *code)) {
                robotId = robot.id;
                gate = !store.pendingJobOfRobot(robot.id, now, stand.missMs());
                break;
            }
        }
    }
    const std::string session = randomToken();
    const int64_t expires = now + int64_t(stand.config().selfieSessionSeconds) * 1000;
    store.addSession(hashToken(session), robotId, gate, now, expires);
    return answer(json{{"session", session}, {"expires_at", double(expires) / 1000.0}, {"gate", gate}});
}

Reply selfieStart(Stand& stand, const Request& r)
{
    const std::string* token = r.field("session");
    if (!token)
        return missing("session");
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    const int64_t now = stand.nowMs();
    const auto s = store.sessionByToken(hashToken(*token));
    if (!s || s->expiresMs <= now)
        return fail(404, "Sitzung unbekannt oder abgelaufen.");
    if (!s->gate || !s->robotId)
        return fail(403, "Diese Sitzung hat keine Freigabe für eine Aufnahme.");
    if (s->jobId)
        return fail(409, "Für diese Sitzung läuft schon eine Aufnahme.");
    auto robot = store.deviceById(*s->robotId);
    if (!robot || !robot->active)
        return fail(409, "Der Fotoautomat ist nicht mehr in Betrieb.");
    if (store.pendingJobOfRobot(robot->id, now, stand.missMs()))
        return fail(409, "Der Fotoautomat ist gerade belegt – bitte gleich noch einmal.");
    SelfieJob job;
    job.id = randomToken();
    const std::string visitor = randomToken();
    const TokenHash vh = hashToken(visitor);
    job.visitorHash.assign(vh.begin(), vh.end());
    job.visitorToken = visitor;
    job.robotId = robot->id;
    job.countdown = stand.config().selfieCountdownSeconds;
    job.captureAtMs = now + int64_t(job.countdown) * 1000;
    Transaction t(store.db());
    store.addJob(job, now);
    store.setSessionJob(s->id, job.id);
    freshCode(stand, *robot, now, true);
    t.commit();
    return answer(jobJson(store, job, visitor));
}

Reply selfieStatus(Stand& stand, const Request& r)
{
    const std::string* jobId = r.field("job");
    const std::string* visitor = r.field("visitor_token");
    if (!jobId)
        return missing("job");
    if (!visitor)
        return missing("visitor_token");
    std::shared_lock lock(stand.lock());
    const int64_t now = stand.nowMs();
    const auto job = stand.reader().jobById(*jobId);
    if (!job)
        return fail(404, "Auftrag nicht gefunden.");
    if (!hashesEqual(hashToken(*visitor), job->visitorHash.data(), job->visitorHash.size()))
        return fail(403, "Besucher-Token passt nicht zum Auftrag.");
    const bool cards = stand.config().cards.enabled;
    json b{{"card_ready", false}, {"cards_enabled", cards}};
    if (job->photoId) {
        b["state"] = "done";
        b["photo_id"] = *job->photoId;
        // The postcard needs the photo itself; a deleted round's is gone.
        b["card_ready"] = cards && stand.reader().photoExists(*job->photoId);
    } else if (now >= job->captureAtMs + stand.missMs()) {
        b["state"] = "missed";
    } else {
        b["state"] = "pending";
    }
    return answer(b);
}

Reply selfieGallery(Stand& stand)
{
    std::shared_lock lock(stand.lock());
    const auto round = stand.reader().currentRound();
    return answer(json{{"gallery", galleryPath(round)}});
}

} // namespace

void registerSelfieArea(Router& router, Stand& stand)
{
    router.any("selfie_begin", [&stand](const Request& r) { return selfieBegin(stand, r); });
    router.any("selfie_start", [&stand](const Request& r) { return selfieStart(stand, r); });
    router.any("selfie_status", [&stand](const Request& r) { return selfieStatus(stand, r); });
    router.any("selfie_gallery", [&stand](const Request&) { return selfieGallery(stand); });
}

} // namespace zelvo
