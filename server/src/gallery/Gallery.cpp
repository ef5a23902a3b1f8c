#include "gallery/Gallery.h"
#include "log/Log.h"

#include "area/Replies.h"
#include "area/TypedText.h"
#include "stand/Crypto.h"

#include <tuple>
#include <Renditions.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

std::string isoTime(int64_t ms)
{
    const std::time_t t = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Reply galleryStatus(Stand& stand, const Request& r)
{
    const std::string* token = r.field("token");
    if (!token)
        return missing("token");
    std::shared_lock lock(stand.lock());
    Store& s = stand.reader();
    const int64_t now = stand.nowMs();
    const auto round = s.roundByToken(hashToken(*token));
    if (!round)
        return fail(404, kGalleryUnknown);
    json b;
    if (round->isCurrent()) {
        b["state"] = "current";
        b["photos"] = photoList(s.photoIdsOfRound(round->id));
        b["bytes"] = s.photoBytes(round->id);
        return answer(b);
    }
    const int64_t retentionEnd = *round->archivedMs + stand.retentionMs();
    if (round->purged || now >= retentionEnd) {
        b["state"] = "expired";
    } else if (round->deleted) {
        b["state"] = "deleted";
    } else if (round->graceUntilMs && *round->graceUntilMs > now) {
        b["state"] = "current";
        b["photos"] = photoList(s.photoIdsOfRound(round->id));
        b["bytes"] = s.photoBytes(round->id);
        b["valid_until"] = double(*round->graceUntilMs) / 1000.0;
        b["grace_seconds_left"] = (*round->graceUntilMs - now) / 1000;
    } else if (round->openUntilMs && *round->openUntilMs > now) {
        b["state"] = "current";
        b["photos"] = photoList(s.photoIdsOfRound(round->id));
        b["bytes"] = s.photoBytes(round->id);
        b["valid_until"] = double(*round->openUntilMs) / 1000.0;
        b["seconds_left"] = (*round->openUntilMs - now) / 1000;
    } else {
        b["state"] = "old";
        // What a deletion would take: every visitor's photos of the round.
        b["count"] = s.photoCount(round->id);
    }
    return answer(b);
}

Reply submitUnlock(Stand& stand, const Request& r)
{
    const std::string* token = r.field("token");
    const std::string* name = r.field("name");
    const std::string* contact = r.field("contact");
    const std::string* message = r.field("message");
    if (!token)
        return missing("token");
    if (!name)
        return missing("name");
    if (!contact)
        return missing("contact");
    for (const auto& [text, label, breaks] :
         {std::tuple{name, "Name", LineBreaks::refused}, std::tuple{contact, "Kontakt", LineBreaks::refused},
          std::tuple{message, "Nachricht", LineBreaks::allowed}}) {
        if (!text)
            continue;
        if (const auto problem = typedTextProblem(*text, label, breaks))
            return fail(400, *problem);
    }
    if (codePoints(*name) < 2 || codePoints(*name) > 100)
        return fail(400, "Der Name muss 2 bis 100 Zeichen lang sein.");
    if (codePoints(*contact) < 3 || codePoints(*contact) > 200)
        return fail(400, "Der Kontakt muss 3 bis 200 Zeichen lang sein.");
    if (message && codePoints(*message) > 2000)
        return fail(400, "Die Nachricht darf höchstens 2000 Zeichen lang sein.");
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    const int64_t now = stand.nowMs();
    const auto round = store.roundByToken(hashToken(*token));
    if (!round)
        return fail(404, kGalleryUnknown);
    // A request the stand cannot grant is refused here, not filed: once the
    // photos are gone no extension brings them back.
    if (round->deleted || round->purged || (round->archivedMs && now >= *round->archivedMs + stand.retentionMs()))
        return fail(410, kGalleryGone);
    if (!stand.limits().unlockRequests.tryAcquire(std::to_string(round->id), now))
        return fail(429, kTooMany);
    store.addUnlock(round->id, *name, *contact, message ? *message : std::string(), now);
    return ok();
}

Reply deleteGallery(Stand& stand, const Request& r)
{
    const std::string* token = r.field("token");
    if (!token)
        return missing("token");
    std::lock_guard lock(stand.lock());
    const auto round = stand.writer().roundByToken(hashToken(*token));
    if (!round)
        return fail(404, kGalleryUnknown);
    if (round->isCurrent())
        return fail(403, "Die laufende Runde kann nur der Stand löschen.");
    // Every visitor's photos of the round go, on one visitor's word: held
    // back for a day like the admin's deletion, so the staff can undo it.
    Store& store = stand.writer();
    Transaction t(store.db());
    store.holdPhotosOfRound(round->id, stand.nowMs() + kHeldPhotoMs);
    store.markRoundDeleted(round->id);
    t.commit();
    // The operator's record that a gallery went on its visitor's word; who
    // asked is not kept.
    log::info(log::Category::Gallery,
              log::format("visitor deleted the gallery of round %lld at %s", static_cast<long long>(round->id),
                          isoTime(stand.nowMs()).c_str()));
    return ok();
}

Reply photo(Stand& stand, const Request& r)
{
    const auto id = parseId(r.field("id"));
    const std::string* token = r.field("t");
    if (!id)
        return fail(404, "Foto nicht gefunden.");
    if (!token || token->empty())
        return fail(403, "Kein Zugriff auf dieses Foto.");
    std::optional<int> width;
    if (const std::string* w = r.field("w")) {
        const auto parsed = renditions::parseWidthQuery(*w);
        if (!parsed.width)
            return fail(400, parsed.error);
        width = parsed.width;
    }
    std::shared_lock lock(stand.lock());
    Store& s = stand.reader();
    const int64_t now = stand.nowMs();
    const auto found = s.photoWithRound(*id);
    if (!found)
        return fail(404, "Foto nicht gefunden.");
    const Photo* p = &found->first;
    const Round* round = &found->second;
    const TokenHash th = hashToken(*token);
    const TokenHash roundHash = hashToken(round->galleryToken);
    bool allowed = false;
    if (hashesEqual(th, roundHash.data(), roundHash.size())) {
        allowed = galleryOpen(*round, now, stand.retentionMs());
    } else if (round->isCurrent()) {
        const auto d = s.deviceByToken(th);
        allowed = d && d->active && d->kind == DeviceKind::Display;
    }
    if (!allowed)
        return fail(403, "Kein Zugriff auf dieses Foto.");
    Reply reply;
    FileReply f;
    f.path = stand.files().pathOf(p->id);
    f.etag = "\"" + p->etag + "\"";
    if (width) {
        const std::vector<int> widths = stand.files().renditionWidths(p->id);
        if (widths.empty()) // filed before renditions existed; meanwhile the original answers
            stand.renditions().enqueue(p->id);
        if (const auto chosen = renditions::chooseRendition(widths, *width)) {
            f.path = stand.files().renditionPathOf(p->id, *chosen);
            f.etag = "\"" + p->etag + "-w" + std::to_string(*chosen) + "\"";
        }
    }
    f.contentType = "image/jpeg";
    // Every use asks again (a 304 when unchanged), so a deleted photo or a
    // closed gallery is not shown from a phone's cache.
    f.cacheControl = "private, no-cache";
    reply.file = std::move(f);
    return reply;
}

} // namespace

bool galleryOpen(const Round& round, int64_t nowMs, int64_t retentionMs)
{
    if (round.isCurrent())
        return true;
    const int64_t retentionEnd = *round.archivedMs + retentionMs;
    return !round.deleted && !round.purged && nowMs < retentionEnd &&
        (round.openUntilMs.value_or(0) > nowMs || round.graceUntilMs.value_or(0) > nowMs);
}

void registerGalleryArea(Router& router, Stand& stand)
{
    router.any("gallery_status", [&stand](const Request& r) { return galleryStatus(stand, r); });
    router.any("submit_unlock", [&stand](const Request& r) { return submitUnlock(stand, r); });
    router.any("delete_gallery", [&stand](const Request& r) { return deleteGallery(stand, r); });
    router.any("gallery_zip", [&stand](const Request& r) { return galleryZip(stand, r); });
    router.addPage("photo.php", "photo", [&stand](const Request& r) { return photo(stand, r); });
}

} // namespace zelvo
