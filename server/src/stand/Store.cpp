#include "Store.h"

namespace zelvo {
namespace {

Device readDevice(const Query& q)
{
    Device d;
    d.id = q.i64(0);
    const auto kind = kindFromName(q.text(1));
    if (!kind)
        throw DbError("unknown device kind in the database");
    d.kind = *kind;
    d.name = q.text(2);
    d.createdMs = q.i64(3);
    d.active = q.i64(4) != 0;
    if (!q.isNull(5))
        d.crop = Crop{q.f64(5), q.f64(6), q.f64(7), q.f64(8)};
    d.zoom = q.f64(9);
    d.selfieCode = q.text(10);
    d.codeSetMs = q.optI64(11).value_or(0);
    d.shutter = q.text(12);
    return d;
}

// The row's token_hash column against the hash looked up with, in constant time.
bool storedHashMatches(const Query& q, const TokenHash& hash)
{
    std::size_t len = 0;
    const unsigned char* stored = q.blob(q.column("token_hash"), len);
    return hashesEqual(hash, stored, len);
}

Round readRound(const Query& q)
{
    Round r;
    r.id = q.i64(0);
    r.galleryToken = q.text(1);
    r.createdMs = q.i64(2);
    r.archivedMs = q.optI64(3);
    r.openUntilMs = q.optI64(4);
    r.graceUntilMs = q.optI64(5);
    r.deleted = q.i64(6) != 0;
    r.purged = q.i64(7) != 0;
    return r;
}

SelfieJob readJob(const Query& q)
{
    SelfieJob j;
    j.id = q.text(0);
    j.robotId = q.i64(1);
    std::size_t len = 0;
    const unsigned char* p = q.blob(2, len);
    j.visitorHash.assign(p, p + len);
    if (!q.isNull(3))
        j.visitorToken = q.text(3);
    j.captureAtMs = q.i64(4);
    j.countdown = int(q.i64(5));
    j.photoId = q.optI64(6);
    j.doneMs = q.optI64(7);
    return j;
}

#define ROUND_COLS "id, gallery_token, created_ms, archived_ms, open_until_ms, grace_until_ms, deleted, purged"
#define DEVICE_COLS                                                                                                    \
    "id, kind, name, created_ms, active, crop_x, crop_y, crop_w, crop_h, zoom, selfie_code, code_set_ms, shutter"
#define JOB_COLS "id, robot_id, visitor_hash, visitor_token, capture_at_ms, countdown, photo_id, done_ms"

} // namespace

std::optional<std::string> Store::setting(const char* key)
{
    auto q = db_.query("SELECT value FROM settings WHERE key = ?", key);
    if (q.next())
        return q.text(0);
    return std::nullopt;
}

void Store::setSetting(const char* key, const std::string& value)
{
    db_.query("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              key, value)
        .run();
}

int64_t Store::addDevice(DeviceKind kind, const std::string& name, const TokenHash& hash, int64_t now,
                         std::optional<int64_t> inviteId)
{
    db_.query("INSERT INTO devices(kind, name, token_hash, created_ms, invite_id) VALUES (?, ?, ?, ?, ?)",
              kindName(kind), name, hash, now, inviteId)
        .run();
    return db_.lastInsertId();
}

std::vector<Device> Store::devices()
{
    std::vector<Device> out;
    auto q = db_.query("SELECT " DEVICE_COLS " FROM devices ORDER BY id");
    while (q.next())
        out.push_back(readDevice(q));
    return out;
}

std::optional<Device> Store::deviceById(int64_t id)
{
    auto q = db_.query("SELECT " DEVICE_COLS " FROM devices WHERE id = ?", id);
    if (q.next())
        return readDevice(q);
    return std::nullopt;
}

std::optional<Device> Store::deviceByToken(const TokenHash& hash)
{
    auto q = db_.query("SELECT " DEVICE_COLS ", token_hash FROM devices WHERE token_hash = ?", hash);
    if (!q.next())
        return std::nullopt;
    if (!storedHashMatches(q, hash))
        return std::nullopt;
    return readDevice(q);
}

bool Store::setDeviceActive(int64_t id, std::optional<DeviceKind> kind, bool active)
{
    if (kind)
        db_.query("UPDATE devices SET active = ? WHERE id = ? AND kind = ?", active ? 1 : 0, id, kindName(*kind)).run();
    else
        db_.query("UPDATE devices SET active = ? WHERE id = ? AND kind != 'photographer'", active ? 1 : 0, id).run();
    return db_.changes() > 0;
}

void Store::setCropZoom(int64_t id, const std::optional<Crop>& crop, double zoom)
{
    if (crop)
        db_.query("UPDATE devices SET crop_x = ?, crop_y = ?, crop_w = ?, crop_h = ?, zoom = ? WHERE id = ?", crop->x,
                  crop->y, crop->w, crop->h, zoom, id)
            .run();
    else
        db_.query(
               "UPDATE devices SET crop_x = NULL, crop_y = NULL, crop_w = NULL, crop_h = NULL, zoom = ? WHERE id = ?",
               zoom, id)
            .run();
}

void Store::setSelfieCode(int64_t id, const std::string& code, int64_t now)
{
    db_.query("UPDATE devices SET selfie_code = ?, code_set_ms = ? WHERE id = ?", code, now, id).run();
}

bool Store::setShutter(int64_t id, const std::string& shutter)
{
    if (shutter.empty())
        db_.query("UPDATE devices SET shutter = NULL WHERE id = ? AND kind = 'robot'", id).run();
    else
        db_.query("UPDATE devices SET shutter = ? WHERE id = ? AND kind = 'robot'", shutter, id).run();
    return db_.changes() > 0;
}

std::vector<Device> Store::activeRobots()
{
    std::vector<Device> out;
    auto q = db_.query("SELECT " DEVICE_COLS " FROM devices WHERE kind = 'robot' AND active = 1 ORDER BY id");
    while (q.next())
        out.push_back(readDevice(q));
    return out;
}

int64_t Store::addInvite(const TokenHash& hash, int64_t now, int64_t expires)
{
    db_.query("INSERT INTO invites(token_hash, created_ms, expires_ms) VALUES (?, ?, ?)", hash, now, expires).run();
    return db_.lastInsertId();
}

std::optional<Invite> Store::inviteByToken(const TokenHash& hash)
{
    auto q = db_.query("SELECT id, created_ms, expires_ms, uses, token_hash FROM invites WHERE token_hash = ?", hash);
    if (!q.next())
        return std::nullopt;
    if (!storedHashMatches(q, hash))
        return std::nullopt;
    return Invite{q.i64(0), q.i64(1), q.i64(2), q.i64(3)};
}

void Store::countInviteUse(int64_t id) { db_.query("UPDATE invites SET uses = uses + 1 WHERE id = ?", id).run(); }

std::vector<Invite> Store::invites()
{
    std::vector<Invite> out;
    auto q = db_.query("SELECT id, created_ms, expires_ms, uses FROM invites ORDER BY id");
    while (q.next())
        out.push_back(Invite{q.i64(0), q.i64(1), q.i64(2), q.i64(3)});
    return out;
}

void Store::addAdminSession(const TokenHash& hash, int64_t now, int64_t expires)
{
    db_.query("INSERT INTO admin_sessions(token_hash, created_ms, expires_ms) VALUES (?, ?, ?)", hash, now, expires)
        .run();
}

bool Store::adminSessionValid(const TokenHash& hash, int64_t now)
{
    auto q = db_.query("SELECT token_hash FROM admin_sessions WHERE token_hash = ? AND expires_ms > ?", hash, now);
    if (!q.next())
        return false;
    return storedHashMatches(q, hash);
}

void Store::dropAdminSessions()
{
    db_.query("DELETE FROM admin_sessions").run();
    db_.query("DELETE FROM console_sessions").run(); // the web console's too
}

std::optional<Round> Store::currentRound()
{
    auto q = db_.query("SELECT " ROUND_COLS " FROM rounds WHERE archived_ms IS NULL ORDER BY id DESC LIMIT 1");
    if (q.next())
        return readRound(q);
    return std::nullopt;
}

int64_t Store::createRound(const std::string& token, int64_t now)
{
    db_.query("INSERT INTO rounds(gallery_token, token_hash, created_ms) VALUES (?, ?, ?)", token, hashToken(token),
              now)
        .run();
    return db_.lastInsertId();
}

void Store::archiveRound(int64_t id, int64_t now, int64_t openUntil)
{
    db_.query("UPDATE rounds SET archived_ms = ?, open_until_ms = ? WHERE id = ?", now, openUntil, id).run();
}

std::optional<Round> Store::roundById(int64_t id)
{
    auto q = db_.query("SELECT " ROUND_COLS " FROM rounds WHERE id = ?", id);
    if (q.next())
        return readRound(q);
    return std::nullopt;
}

std::optional<Round> Store::roundByToken(const TokenHash& hash)
{
    auto q = db_.query("SELECT " ROUND_COLS ", token_hash FROM rounds WHERE token_hash = ?", hash);
    if (!q.next())
        return std::nullopt;
    if (!storedHashMatches(q, hash))
        return std::nullopt;
    return readRound(q);
}

void Store::setGrace(int64_t id, int64_t until)
{
    db_.query("UPDATE rounds SET grace_until_ms = ? WHERE id = ?", until, id).run();
}

void Store::markRoundDeleted(int64_t id) { db_.query("UPDATE rounds SET deleted = 1 WHERE id = ?", id).run(); }
void Store::markRoundPurged(int64_t id) { db_.query("UPDATE rounds SET purged = 1 WHERE id = ?", id).run(); }

std::vector<Round> Store::archivedRounds(int limit)
{
    std::vector<Round> out;
    auto q =
        db_.query("SELECT " ROUND_COLS " FROM rounds WHERE archived_ms IS NOT NULL ORDER BY id DESC LIMIT ?", limit);
    while (q.next())
        out.push_back(readRound(q));
    return out;
}

std::vector<int64_t> Store::roundsToPurge(int64_t archivedBefore)
{
    std::vector<int64_t> out;
    auto q = db_.query("SELECT id FROM rounds WHERE archived_ms IS NOT NULL AND archived_ms < ? AND purged = 0",
                       archivedBefore);
    while (q.next())
        out.push_back(q.i64(0));
    return out;
}

int64_t Store::addPhoto(const NewPhoto& p)
{
    db_.query("INSERT INTO photos(round_id, size, etag, created_ms, device_id, source, checked, orientation, crc32) "
              "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)",
              p.roundId, p.size, std::string_view(p.etag), p.now, p.deviceId, p.source, int64_t(p.orientation),
              int64_t(p.crc32))
        .run();
    return db_.lastInsertId();
}

std::optional<int> Store::uncheckedOrientation(int64_t id)
{
    auto q = db_.query("SELECT orientation FROM photos WHERE id = ? AND checked = 0", id);
    if (!q.next())
        return std::nullopt;
    return int(q.i64(0));
}

std::vector<int64_t> Store::uncheckedPhotos()
{
    std::vector<int64_t> out;
    auto q = db_.query("SELECT id FROM photos WHERE checked = 0 ORDER BY id");
    while (q.next())
        out.push_back(q.i64(0));
    return out;
}

void Store::settlePhoto(int64_t id, int64_t size, const std::string& etag, uint32_t crc32)
{
    if (size < 0) { // the bytes stayed as they were filed
        db_.query("UPDATE photos SET checked = 1, orientation = 1 WHERE id = ?", id).run();
        return;
    }
    db_.query("UPDATE photos SET checked = 1, orientation = 1, size = ?, etag = ?, crc32 = ? WHERE id = ?", size,
              std::string_view(etag), int64_t(crc32), id)
        .run();
}

bool Store::dropUncheckedPhoto(int64_t id)
{
    db_.query("DELETE FROM photos WHERE id = ? AND checked = 0", id).run();
    if (db_.changes() == 0)
        return false;
    // Its selfie is not done after all; the robot may send it again.
    db_.query("UPDATE selfie_jobs SET photo_id = NULL, done_ms = NULL WHERE photo_id = ?", id).run();
    db_.query("DELETE FROM upload_ids WHERE photo_id = ?", id).run();
    return true;
}

std::vector<std::pair<int64_t, std::optional<uint32_t>>> Store::photoCrcsOfRound(int64_t roundId)
{
    std::vector<std::pair<int64_t, std::optional<uint32_t>>> out;
    auto q = db_.query(
        "SELECT id, crc32 FROM photos WHERE round_id = ? AND held_until_ms IS NULL AND checked = 1 ORDER BY id",
        roundId);
    while (q.next()) {
        const auto crc = q.optI64(1);
        out.emplace_back(q.i64(0), crc ? std::optional<uint32_t>(uint32_t(*crc)) : std::nullopt);
    }
    return out;
}

std::optional<Photo> Store::photoById(int64_t id)
{
    auto q = db_.query(
        "SELECT id, round_id, size, etag FROM photos WHERE id = ? AND held_until_ms IS NULL AND checked = 1", id);
    if (q.next())
        return Photo{q.i64(0), q.i64(1), q.i64(2), q.text(3)};
    return std::nullopt;
}

std::optional<std::pair<Photo, Round>> Store::photoWithRound(int64_t id)
{
    // Read before the query: a commit while it runs changes the stamp, so
    // what the query saw is never kept past a change.
    const auto stamp = db_.changeStamp();
    if (stamp && stamp == photoMemoStamp_) {
        if (const auto it = photoMemo_.find(id); it != photoMemo_.end())
            return it->second;
    } else {
        photoMemo_.clear();
        photoMemoStamp_ = stamp;
    }
    auto found = photoWithRoundUncached(id);
    constexpr std::size_t kMemoEntries = 4096;
    if (stamp) {
        if (photoMemo_.size() >= kMemoEntries)
            photoMemo_.clear();
        photoMemo_.emplace(id, found);
    }
    return found;
}

std::optional<std::pair<Photo, Round>> Store::photoWithRoundUncached(int64_t id)
{
    auto q = db_.query("SELECT r.id, r.gallery_token, r.created_ms, r.archived_ms, r.open_until_ms, r.grace_until_ms, "
                       "r.deleted, r.purged, p.id, p.size, p.etag FROM photos p JOIN rounds r ON r.id = p.round_id "
                       "WHERE p.id = ? AND p.held_until_ms IS NULL AND p.checked = 1",
                       id);
    if (!q.next())
        return std::nullopt;
    Round r = readRound(q);
    Photo photo{q.i64(8), r.id, q.i64(9), q.text(10)};
    return std::pair{std::move(photo), std::move(r)};
}

std::vector<int64_t> Store::photoIdsOfRound(int64_t roundId)
{
    std::vector<int64_t> out;
    auto q = db_.query("SELECT id FROM photos WHERE round_id = ? AND held_until_ms IS NULL AND checked = 1 ORDER BY id",
                       roundId);
    while (q.next())
        out.push_back(q.i64(0));
    return out;
}

int64_t Store::photoBytes(int64_t roundId)
{
    auto q = db_.query(
        "SELECT COALESCE(SUM(size), 0) FROM photos WHERE round_id = ? AND held_until_ms IS NULL AND checked = 1",
        roundId);
    return q.next() ? q.i64(0) : 0;
}

int64_t Store::photoCount(int64_t roundId)
{
    auto q =
        db_.query("SELECT COUNT(*) FROM photos WHERE round_id = ? AND held_until_ms IS NULL AND checked = 1", roundId);
    return q.next() ? q.i64(0) : 0;
}

std::vector<int64_t> Store::deletePhotosOfRound(int64_t roundId)
{
    // Held photos too: their round is going for good.
    std::vector<int64_t> ids;
    {
        auto q = db_.query("SELECT id FROM photos WHERE round_id = ? ORDER BY id", roundId);
        while (q.next())
            ids.push_back(q.i64(0));
    }
    db_.query("DELETE FROM photos WHERE round_id = ?", roundId).run();
    return ids;
}

bool Store::photoExists(int64_t id)
{
    auto q = db_.query("SELECT 1 FROM photos WHERE id = ? AND held_until_ms IS NULL AND checked = 1", id);
    return q.next();
}

bool Store::photoOfVisitor(int64_t photoId, const TokenHash& visitor)
{
    auto q = db_.query("SELECT visitor_hash FROM selfie_jobs WHERE photo_id = ?", photoId);
    while (q.next()) {
        std::size_t len = 0;
        const unsigned char* b = q.blob(q.column("visitor_hash"), len);
        if (hashesEqual(visitor, b, len))
            return true;
    }
    return false;
}

bool Store::photoFileNeeded(int64_t id)
{
    auto q = db_.query("SELECT 1 FROM photos WHERE id = ?", id);
    return q.next();
}

int64_t Store::holdPhotosOfRound(int64_t roundId, int64_t until)
{
    db_.query("UPDATE photos SET held_until_ms = ? WHERE round_id = ? AND held_until_ms IS NULL", until, roundId).run();
    return db_.changes();
}

std::vector<HeldPhoto> Store::restoreHeldPhotos(int64_t now)
{
    std::vector<HeldPhoto> out;
    {
        auto q = db_.query("SELECT id, round_id FROM photos WHERE held_until_ms IS NOT NULL AND held_until_ms > ? "
                           "ORDER BY id",
                           now);
        while (q.next())
            out.push_back(HeldPhoto{q.i64(0), q.i64(1)});
    }
    // A round emptied only by holding its photos comes back with them; one
    // deleted for good has none held.
    db_.query("UPDATE rounds SET deleted = 0 WHERE deleted = 1 AND purged = 0 AND id IN "
              "(SELECT round_id FROM photos WHERE held_until_ms IS NOT NULL AND held_until_ms > ?)",
              now)
        .run();
    db_.query("UPDATE photos SET held_until_ms = NULL WHERE held_until_ms IS NOT NULL AND held_until_ms > ?", now)
        .run();
    return out;
}

int64_t Store::heldPhotoCount(int64_t now)
{
    auto q = db_.query("SELECT COUNT(*) FROM photos WHERE held_until_ms IS NOT NULL AND held_until_ms > ?", now);
    return q.next() ? q.i64(0) : 0;
}

std::vector<int64_t> Store::deleteHeldPhotos(int64_t now)
{
    std::vector<int64_t> ids;
    {
        auto q = db_.query("SELECT id FROM photos WHERE held_until_ms IS NOT NULL AND held_until_ms <= ?", now);
        while (q.next())
            ids.push_back(q.i64(0));
    }
    db_.query("DELETE FROM photos WHERE held_until_ms IS NOT NULL AND held_until_ms <= ?", now).run();
    return ids;
}

int64_t Store::addSession(const TokenHash& hash, std::optional<int64_t> robotId, bool gate, int64_t now,
                          int64_t expires)
{
    db_.query("INSERT INTO selfie_sessions(token_hash, robot_id, gate, created_ms, expires_ms) VALUES (?, ?, ?, ?, ?)",
              hash, robotId, gate ? 1 : 0, now, expires)
        .run();
    return db_.lastInsertId();
}

std::optional<SelfieSession> Store::sessionByToken(const TokenHash& hash)
{
    auto q = db_.query(
        "SELECT id, robot_id, gate, expires_ms, job_id, token_hash FROM selfie_sessions WHERE token_hash = ?", hash);
    if (!q.next())
        return std::nullopt;
    if (!storedHashMatches(q, hash))
        return std::nullopt;
    SelfieSession s;
    s.id = q.i64(0);
    s.robotId = q.optI64(1);
    s.gate = q.i64(2) != 0;
    s.expiresMs = q.i64(3);
    if (!q.isNull(4))
        s.jobId = q.text(4);
    return s;
}

void Store::setSessionJob(int64_t sessionId, const std::string& jobId)
{
    db_.query("UPDATE selfie_sessions SET job_id = ? WHERE id = ?", jobId, sessionId).run();
}

void Store::addJob(const SelfieJob& j, int64_t now)
{
    TokenHash vh{};
    std::copy(j.visitorHash.begin(), j.visitorHash.end(), vh.begin());
    db_.query(
           "INSERT INTO selfie_jobs(id, robot_id, visitor_hash, visitor_token, capture_at_ms, countdown, created_ms) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           j.id, j.robotId, vh, j.visitorToken, j.captureAtMs, j.countdown, now)
        .run();
}

std::optional<SelfieJob> Store::jobById(const std::string& id)
{
    auto q = db_.query("SELECT " JOB_COLS " FROM selfie_jobs WHERE id = ?", id);
    if (q.next())
        return readJob(q);
    return std::nullopt;
}

std::optional<SelfieJob> Store::pendingJobOfRobot(int64_t robotId, int64_t now, int64_t missMs)
{
    auto q = db_.query("SELECT " JOB_COLS " FROM selfie_jobs WHERE robot_id = ? AND photo_id IS NULL "
                       "AND capture_at_ms + ? > ? ORDER BY created_ms DESC LIMIT 1",
                       robotId, missMs, now);
    if (q.next())
        return readJob(q);
    return std::nullopt;
}

void Store::setJobPhoto(const std::string& id, int64_t photoId, int64_t now)
{
    db_.query("UPDATE selfie_jobs SET photo_id = ?, done_ms = ? WHERE id = ?", photoId, now, id).run();
}

int64_t Store::addUnlock(int64_t roundId, const std::string& name, const std::string& contact,
                         const std::string& message, int64_t now)
{
    db_.query("INSERT INTO unlocks(round_id, name, contact, message, created_ms) VALUES (?, ?, ?, ?, ?)", roundId, name,
              contact, message, now)
        .run();
    return db_.lastInsertId();
}

std::vector<Unlock> Store::unlocks(int limit)
{
    std::vector<Unlock> out;
    auto q = db_.query("SELECT id, round_id, name, contact, message, created_ms FROM unlocks ORDER BY id DESC LIMIT ?",
                       limit);
    while (q.next())
        out.push_back(Unlock{q.i64(0), q.i64(1), q.text(2), q.text(3), q.text(4), q.i64(5)});
    return out;
}

void Store::closeUnlocksOfRound(int64_t roundId) { db_.query("DELETE FROM unlocks WHERE round_id = ?", roundId).run(); }

void Store::dropStaleUnlocks(int64_t archivedBefore)
{
    db_.query("DELETE FROM unlocks WHERE round_id NOT IN (SELECT id FROM rounds WHERE deleted = 0 AND purged = 0 "
              "AND (archived_ms IS NULL OR archived_ms >= ?))",
              archivedBefore)
        .run();
}

void Store::dropExpired(int64_t now, int64_t missMs)
{
    db_.query("DELETE FROM selfie_sessions WHERE expires_ms < ?", now).run();
    db_.query("DELETE FROM admin_sessions WHERE expires_ms < ?", now).run();
    // A job's visitor token stays in clear only while the robot may still
    // upload for it (pending, or just done).
    db_.query("UPDATE selfie_jobs SET visitor_token = NULL WHERE visitor_token IS NOT NULL AND capture_at_ms + ? < ?",
              missMs * 3, now)
        .run();
}

} // namespace zelvo
