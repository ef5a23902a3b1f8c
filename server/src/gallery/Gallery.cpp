#include "gallery/Gallery.h"
#include "log/Log.h"

#include "area/Replies.h"
#include "area/TypedText.h"
#include "stand/Crypto.h"

#include <tuple>
#include <Renditions.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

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

// What a thread has read for gallery_status and photo.php, kept while
// nothing is committed to the database: every new, checked or deleted photo,
// round change, reopening and purge is a commit, by this process or another
// (the commands beside `serve`). Whether a gallery is still open is worked
// out from the kept round on every request, so it closes on the millisecond
// its time runs out.
class ThreadMemo {
public:
    // The round a gallery token names (none: unknown) with its listing.
    struct Gallery {
        std::optional<Round> round;
        std::shared_ptr<const std::string> listing; // "bytes":…,"photos":[…]
        int64_t count = 0;
    };
    // A photo and its round, with the file a width asks for, and for the
    // first few the file held open.
    struct Photo {
        std::optional<std::pair<zelvo::Photo, Round>> found;
        std::string path, etag;
        std::shared_ptr<const KeptFile> kept;
    };

    // Forgets everything when the stand, the database or (for photos) the
    // renditions changed since the last call. Without a stamp (the index is
    // being written or not mapped yet) nothing is kept.
    static ThreadMemo& of(Stand& stand, Store& store, bool renditionsToo)
    {
        thread_local ThreadMemo memo;
        const auto stamp = store.db().changeStamp();
        const uint64_t renditions = stand.files().renditionsVersion();
        if (!stamp || stand.id() != memo.stand_ || *stamp != memo.stamp_) {
            memo.galleries_.clear();
            memo.photos_.clear();
            memo.stand_ = stamp ? stand.id() : 0;
            memo.stamp_ = stamp.value_or(Database::ChangeStamp{});
        }
        if (renditionsToo && renditions != memo.renditions_) {
            memo.photos_.clear();
            memo.renditions_ = renditions;
        }
        if (memo.photos_.empty())
            memo.keptFiles_ = 0;
        return memo;
    }

    bool keeps() const { return stand_ != 0; }
    const Gallery* gallery(const std::string& token) const
    {
        const auto it = galleries_.find(token);
        return it == galleries_.end() ? nullptr : &it->second;
    }
    const Gallery& keep(const std::string& token, Gallery g)
    {
        if (!keeps()) {
            scratchGallery_ = std::move(g);
            return scratchGallery_;
        }
        if (galleries_.size() >= kEntries) // a flood of made-up tokens forgets, it does not grow
            galleries_.clear();
        return galleries_.insert_or_assign(token, std::move(g)).first->second;
    }
    const Photo* photo(int64_t id, int width) const
    {
        const auto it = photos_.find({id, width});
        return it == photos_.end() ? nullptr : &it->second;
    }
    const Photo& keep(int64_t id, int width, Photo p)
    {
        if (!keeps()) {
            scratchPhoto_ = std::move(p);
            return scratchPhoto_;
        }
        if (photos_.size() >= kEntries) {
            photos_.clear();
            keptFiles_ = 0;
        }
        if (p.found && keptFiles_ < kKeptFiles) {
            // Each descriptor stays open until the next change; the files'
            // budget beside the connections' has room for a few per thread.
            const int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) {
                p.kept = std::make_shared<const KeptFile>(fd, uint64_t(st.st_size));
                ++keptFiles_;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        return photos_.insert_or_assign({id, width}, std::move(p)).first->second;
    }

private:
    static constexpr std::size_t kEntries = 4096;
    static constexpr int kKeptFiles = kKeptFilesPerThread;
    struct Key {
        int64_t id;
        int width;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const
        {
            return std::hash<int64_t>()(k.id) ^ (std::size_t(k.width) * 0x9E3779B97F4A7C15ull);
        }
    };
    uint64_t stand_ = 0;
    Database::ChangeStamp stamp_{};
    uint64_t renditions_ = 0;
    int keptFiles_ = 0;
    std::unordered_map<std::string, Gallery> galleries_;
    std::unordered_map<Key, Photo, KeyHash> photos_;
    Gallery scratchGallery_;
    Photo scratchPhoto_;
};

ThreadMemo::Gallery readGallery(Stand& stand, Store& s, const std::string& token)
{
    std::shared_lock lock(stand.lock());
    ThreadMemo::Gallery g;
    g.round = s.roundByToken(hashToken(token));
    if (!g.round)
        return g;
    const std::vector<int64_t> ids = s.photoIdsOfRound(g.round->id);
    g.count = int64_t(ids.size());
    const json members = {{"bytes", s.photoBytes(g.round->id)}, {"photos", photoList(ids)}};
    const std::string text = members.dump(-1, ' ', false, json::error_handler_t::replace);
    g.listing = std::make_shared<const std::string>(text, 1, text.size() - 2); // without the braces
    return g;
}

Reply galleryStatus(Stand& stand, const Request& r)
{
    const std::string* token = r.field("token");
    if (!token)
        return missing("token");
    Store& s = stand.reader();
    ThreadMemo& memo = ThreadMemo::of(stand, s, false);
    const int64_t now = stand.nowMs();
    const ThreadMemo::Gallery* kept = memo.gallery(*token);
    const ThreadMemo::Gallery& g = kept ? *kept : memo.keep(*token, readGallery(stand, s, *token));
    if (!g.round)
        return fail(404, kGalleryUnknown);
    const Round& round = *g.round;
    json b;
    Reply listed = answer(json::object());
    listed.serialisedMembers = g.listing;
    if (round.isCurrent()) {
        listed.body["state"] = "current";
        return listed;
    }
    const int64_t retentionEnd = *round.archivedMs + stand.retentionMs();
    if (round.purged || now >= retentionEnd) {
        b["state"] = "expired";
    } else if (round.deleted) {
        b["state"] = "deleted";
    } else if (round.graceUntilMs && *round.graceUntilMs > now) {
        listed.body["state"] = "current";
        listed.body["valid_until"] = double(*round.graceUntilMs) / 1000.0;
        listed.body["grace_seconds_left"] = (*round.graceUntilMs - now) / 1000;
        return listed;
    } else if (round.openUntilMs && *round.openUntilMs > now) {
        listed.body["state"] = "current";
        listed.body["valid_until"] = double(*round.openUntilMs) / 1000.0;
        listed.body["seconds_left"] = (*round.openUntilMs - now) / 1000;
        return listed;
    } else {
        b["state"] = "old";
        // What a deletion would take: every visitor's photos of the round.
        b["count"] = g.count;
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

ThreadMemo::Photo readPhoto(Stand& stand, Store& s, int64_t id, std::optional<int> width)
{
    std::shared_lock lock(stand.lock());
    ThreadMemo::Photo p;
    p.found = s.photoWithRoundUncached(id); // this memo is the one kept
    if (!p.found)
        return p;
    const zelvo::Photo& photo = p.found->first;
    p.path = stand.files().pathOf(photo.id);
    p.etag = "\"" + photo.etag + "\"";
    if (width) {
        const std::vector<int> widths = stand.files().renditionWidths(photo.id);
        if (widths.empty()) // filed before renditions existed; meanwhile the original answers
            stand.renditions().enqueue(photo.id);
        if (const auto chosen = renditions::chooseRendition(widths, *width)) {
            p.path = stand.files().renditionPathOf(photo.id, *chosen);
            p.etag = "\"" + photo.etag + "-w" + std::to_string(*chosen) + "\"";
        }
    }
    return p;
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
    Store& s = stand.reader();
    ThreadMemo& memo = ThreadMemo::of(stand, s, true);
    const int64_t now = stand.nowMs();
    const ThreadMemo::Photo* kept = memo.photo(*id, width.value_or(0));
    const ThreadMemo::Photo& p = kept ? *kept : memo.keep(*id, width.value_or(0), readPhoto(stand, s, *id, width));
    if (!p.found)
        return fail(404, "Foto nicht gefunden.");
    const Round& round = p.found->second;
    bool allowed = false;
    // The round's token is kept in clear: compared as it is, no hashing.
    if (tokensEqual(*token, round.galleryToken)) {
        allowed = galleryOpen(round, now, stand.retentionMs());
    } else if (round.isCurrent()) {
        std::shared_lock lock(stand.lock());
        const auto d = s.deviceByToken(hashToken(*token));
        allowed = d && d->active && d->kind == DeviceKind::Display;
    }
    if (!allowed)
        return fail(403, "Kein Zugriff auf dieses Foto.");
    Reply reply;
    FileReply f;
    f.path = p.path;
    f.kept = p.kept;
    f.etag = p.etag;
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
