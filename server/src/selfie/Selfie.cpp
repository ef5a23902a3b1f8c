#include "selfie/Selfie.h"

#include "area/Replies.h"
#include "selfie/Codes.h"
#include "stand/Crypto.h"

#include <sodium.h>

#include <map>
#include <memory>
#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

bool sameCode(const std::string& a, const std::string& b)
{
    return a.size() == 6 && b.size() == 6 && sodium_memcmp(a.data(), b.data(), 6) == 0;
}

// Wrong guesses each live code has taken; a code that took kWrongPerCode is
// replaced, so no code is searched for longer than that, however many
// addresses the guesses come from. A wrong guess counts against every
// robot's code, since it could have been meant for any. Only touched under
// the stand's exclusive lock.
struct WrongGuesses {
    static constexpr int kWrongPerCode = 200;
    std::map<int64_t, std::pair<std::string, int>> perRobot; // robot id -> (code, wrong guesses)
};

Reply selfieBegin(Stand& stand, WrongGuesses& wrong, const Request& r)
{
    const std::string* code = r.field("code");
    if (!code)
        return missing("code");
    if (code->size() > 64)
        return invalid("code");
    const int64_t now = stand.nowMs();
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    bool gate = false;
    std::optional<int64_t> robotId;
    // The code is checked before any budget: whoever types the code the
    // stand shows gets in, whatever others guessed meanwhile. What bounds the
    // search is the count per code below, which every wrong guess feeds,
    // refused or not; the rate limits only keep a flood from filling the
    // sessions table.
    if (isSixDigits(*code)) {
        auto robots = store.activeRobots();
        for (auto& robot : robots) {
            if (sameCode(freshCode(stand, robot, now, false), *code)) {
                robotId = robot.id;
                gate = !store.pendingJobOfRobot(robot.id, now, stand.missMs());
                break;
            }
        }
        if (!robotId) {
            for (auto& robot : robots) {
                auto& [seen, count] = wrong.perRobot[robot.id];
                if (seen != robot.selfieCode)
                    seen = robot.selfieCode, count = 0;
                if (++count >= WrongGuesses::kWrongPerCode) // the kiosk shows the new one at its next poll
                    seen = freshCode(stand, robot, now, true), count = 0;
            }
        }
    }
    if (!robotId) {
        Limiters& limits = stand.limits();
        if (!limits.wrongCodesPerIp.tryAcquire(r.clientIp, now))
            return fail(429, kTooMany);
        if (!limits.wrongCodes.tryAcquire("*", now))
            return fail(429,
                        "Gerade werden zu viele falsche Codes eingegeben – bitte in einer Minute erneut versuchen.");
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
    return answer(jobJson(job, visitor));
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
    // Done once the photo can be seen: an upload is acknowledged before its
    // check passed (a failed one opens the job again).
    const bool checking = job->photoId && stand.reader().uncheckedOrientation(*job->photoId);
    if (job->photoId && !checking) {
        b["state"] = "done";
        b["photo_id"] = *job->photoId;
        // The postcard needs the photo itself; a deleted round's is gone.
        b["card_ready"] = cards && stand.reader().photoExists(*job->photoId);
    } else if (checking) {
        b["state"] = "pending";
    } else if (now >= job->captureAtMs + stand.missMs()) {
        b["state"] = "missed";
    } else {
        b["state"] = "pending";
    }
    return answer(b);
}

// The gallery token opens every photo of the round and, once archived, lets
// its holder delete it: only the visitor of a finished selfie gets it here,
// and only for the round the selfie is in.
Reply selfieGallery(Stand& stand, const Request& r)
{
    const std::string* jobId = r.field("job");
    const std::string* visitor = r.field("visitor_token");
    constexpr const char* kNotYours = "Die Galerie gibt es nur nach einem eigenen Selfie.";
    if (!jobId || !visitor || jobId->size() > 128 || visitor->size() > 128)
        return fail(403, kNotYours);
    std::shared_lock lock(stand.lock());
    Store& s = stand.reader();
    const auto job = s.jobById(*jobId);
    if (!job || !hashesEqual(hashToken(*visitor), job->visitorHash.data(), job->visitorHash.size()))
        return fail(403, kNotYours);
    if (!job->photoId || s.uncheckedOrientation(*job->photoId))
        return fail(409, "Das Selfie ist noch nicht fertig.");
    // The round that holds the photo: once the stand moved on, the current
    // round's token would open photos that are none of this visitor's.
    const auto filed = s.photoWithRound(*job->photoId);
    if (!filed)
        return fail(410, "Das Selfie ist nicht mehr in der Galerie.");
    return answer(json{{"gallery", galleryPath(filed->second)}});
}

} // namespace

void registerSelfieArea(Router& router, Stand& stand)
{
    auto wrong = std::make_shared<WrongGuesses>();
    router.any("selfie_begin", [&stand, wrong](const Request& r) { return selfieBegin(stand, *wrong, r); });
    router.any("selfie_start", [&stand](const Request& r) { return selfieStart(stand, r); });
    router.any("selfie_status", [&stand](const Request& r) { return selfieStatus(stand, r); });
    router.any("selfie_gallery", [&stand](const Request& r) { return selfieGallery(stand, r); });
}

} // namespace zelvo
