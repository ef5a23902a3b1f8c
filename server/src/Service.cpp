/*
 * Decides what visitors, robots, displays, photographers and admins may do, and keeps rounds,
 * photos, selfie jobs and sessions in step between database and files. Requests enter through
 * handle, which looks the action up in a table, or through photo, which grants access to a single
 * picture. Handlers that only read take mutex_ shared and use a per-thread Store from reader();
 * those that write take it exclusively and use store_. Uploads check their rights under the lock,
 * process the picture without it, and lock again to file it. Tokens are looked up by hash, and
 * times are milliseconds inside and mostly seconds in the answers.
 */
#include "Service.h"

#include "Crypto.h"

#include <PhotoMetadata.h>
#include <sodium.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {
namespace {

using json = nlohmann::json;

// In milliseconds, like the other times kept here.
constexpr int64_t kMinute = 60 * 1000;
// 43,200,000 ms, counted from the login; use does not prolong it.
constexpr int64_t kAdminSessionMs = 12 * 60 * kMinute;
constexpr int64_t kDoneUploadGraceMs = 30 * 1000; // robot may add photos to a just-done job

// Messages are our own sentences; request values never go into them.
constexpr const char* kNoDeviceToken = "Kein Geräte-Token angegeben.";
constexpr const char* kBadDeviceToken = "Geräte-Token ungültig oder gesperrt.";
constexpr const char* kNoAdminToken = "Nicht angemeldet.";
constexpr const char* kBadAdminToken = "Admin-Anmeldung ungültig oder abgelaufen.";
constexpr const char* kTooMany = "Zu viele Anfragen – bitte kurz warten.";
constexpr const char* kGalleryUnknown = "Galerie nicht gefunden.";
constexpr const char* kNotJpeg = "Die Datei ist kein gültiges JPEG-Foto.";
constexpr const char* kInternal = "Interner Fehler – bitte später erneut versuchen.";

Reply fail(int status, const std::string& message)
{
    Reply r;
    r.status = status;
    r.body = json{{"error", message}};
    return r;
}

Reply missing(const char* field)
{
    // field is one of our own constant names.
    return fail(400, std::string("Das Feld „") + field + "“ fehlt.");
}

Reply invalid(const char* field)
{
    return fail(400, std::string("Das Feld „") + field + "“ hat kein gültiges Format.");
}

// Expects a JSON object or nothing, since "ok" is added as a key beside whatever the handler put
// in.
Reply ok(json body = json::object())
{
    Reply r;
    body["ok"] = true;
    r.body = std::move(body);
    return r;
}

// A positive decimal id: digits only, no sign, no spaces, at most 18 digits.
std::optional<int64_t> parseId(const std::string* s)
{
    // Eighteen nines is below the int64_t maximum of about 9.2e18, so the sum below cannot
    // overflow. "0" does pass, and the admin actions give it a meaning of its own.
    if (!s || s->empty() || s->size() > 18)
        return std::nullopt;
    int64_t v = 0;
    for (char c : *s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Callers must look at error first; an id of 0 can come from a failed parse as well as from the
// text "0".
struct IdField {
    int64_t id = 0;
    std::optional<Reply> error; // the field is missing or not an id
};

IdField idField(const Request& r, const char* name)
{
    const std::string* text = r.field(name);
    if (!text)
        return {0, missing(name)};
    const auto id = parseId(text);
    if (!id)
        return {0, invalid(name)};
    return {*id, std::nullopt};
}

// Digits, optionally a full stop and more digits: the app's "%.1f" and
// "%.4f" formats. No sign, exponent, spaces or locale commas.
std::optional<double> parseDecimal(std::string_view s, std::size_t maxInt, std::size_t maxFrac)
{
    const auto dot = s.find('.');
    const std::string_view ip = s.substr(0, dot);
    const std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // Both sides of a full stop need digits, so ".5" and "5." are refused. The length limits also
    // bound the value: maxInt 2 allows at most 99 before the stop.
    if (ip.empty() || ip.size() > maxInt || fp.size() > maxFrac || (dot != std::string_view::npos && fp.empty()))
        return std::nullopt;
    double v = 0;
    for (char c : ip) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    double scale = 0.1;
    for (char c : fp) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "1.25" v goes from 1 to 1.2 and then to 1.25, while scale falls from 0.1 to 0.01.
        // The steps round in binary, so callers that compare sums need a small tolerance.
        v += (c - '0') * scale;
        scale /= 10;
    }
    return v;
}

std::size_t codePoints(const std::string& s)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "Jö" has three bytes but
    // counts as two, so length limits treat umlauts like other letters.
    return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trimBlanks(const std::string& s)
{
    // Strips spaces and tabs only. A text of nothing but blanks becomes empty and then fails the
    // length check of its caller.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

json photoList(const std::vector<int64_t>& ids)
{
    json a = json::array();
    for (int64_t id : ids)
        a.push_back(json{{"id", id}});
    return a;
}

// Where the app opens the current round's gallery.
std::string galleryPath(const std::optional<Round>& round)
{
    // Without a round the path ends after "#/g/".
    return "#/g/" + (round ? round->galleryToken : std::string());
}

bool sameCode(const std::string& a, const std::string& b)
{
    // The size checks come first because sodium_memcmp reads six bytes from both sides. It takes
    // the same time wherever the codes differ, and a robot without a code matches nothing.
    return a.size() == 6 && b.size() == 6 && sodium_memcmp(a.data(), b.data(), 6) == 0;
}

bool isSixDigits(const std::string& s)
{
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t nextInstance()
{
    // The first number is 1, which leaves 0 free to mean "no owner yet" in reader().
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

} // namespace

// Gives each thread its own Store, so that readers under the shared lock do not use one object at
// the same time. The thread-local copy outlives any single Service, hence the comparison with
// instance_: a thread that meets another Service opens that one's database instead. An address
// would not do as a mark, because a later object can get the same one.
Store& Service::reader()
{
    thread_local uint64_t owner = 0;
    thread_local std::unique_ptr<Store> local;
    if (owner != instance_ || !local) {
        local = std::make_unique<Store>(dbPath_);
        owner = instance_;
    }
    return *local;
}

// Opens the database and sets up the rate limits, each a count within a window; five logins per
// address in fifteen minutes, for example. uploads_ reads config_ because the parameter has been
// moved from by then.
Service::Service(const std::string& dataDir, Config config, Clock& clock)
    : config_(std::move(config))
    , clock_(clock)
    , files_(dataDir)
    , dbPath_(dataDir + "/zelvo.db")
    , instance_(nextInstance())
    , store_(std::make_unique<Store>(dbPath_))
    , selfieAttempts_(10, kMinute)
    , loginPerIp_(5, 15 * kMinute)
    , loginGlobal_(20, 15 * kMinute)
    , cropChanges_(30, 5 * kMinute)
    , uploads_(config_.uploadsPerDevicePerMinute, kMinute)
    , unlockRequests_(5, 60 * kMinute)
    , registrations_(10, kMinute)
{
    ::chmod((dataDir + "/zelvo.db").c_str(), 0600);
}

// Meant for start-up. It makes sure a round is open and then removes photo files without a
// database row, as left by a stop between the two steps of deletePhotos or between publish and
// commit in fileUpload.
int Service::recover()
{
    std::lock_guard lock(mutex_);
    currentRoundLocked();
    return files_.removeOrphans([this](int64_t id) { return store_->photoExists(id); });
}

// HttpServer uses the same list to decide whether to read a body, so a new upload action has to be
// added here as well as to the table in handle.
bool Service::isUploadAction(const std::string& a)
{
    return a == "robot_upload" || a == "robot_manual" || a == "upload_photo";
}

// Runs due housekeeping, then finds the handler by action name. Exceptions from handlers and
// housekeeping end here as a 500, so they do not reach the C callbacks of the HTTP server.
Reply Service::handle(const Request& r)
{
    using Handler = Reply (Service::*)(const Request&);
    static const std::map<std::string, Handler> table = {
        {"gallery_status", &Service::galleryStatus},
        {"submit_unlock", &Service::submitUnlock},
        {"delete_gallery", &Service::deleteGallery},
        {"robot_status", &Service::robotStatus},
        {"robot_poll", &Service::robotPoll},
        {"robot_crop", &Service::robotCrop},
        {"robot_upload", &Service::robotUpload},
        {"robot_manual", &Service::robotManual},
        {"selfie_begin", &Service::selfieBegin},
        {"selfie_start", &Service::selfieStart},
        {"selfie_status", &Service::selfieStatus},
        {"display_status", &Service::displayStatus},
        {"login", &Service::login},
        {"admin_archive", &Service::adminArchive},
        {"admin_next", &Service::adminNext},
        {"admin_delete_group", &Service::adminDeleteGroup},
        {"admin_extend", &Service::adminExtend},
        {"register_photographer", &Service::registerPhotographer},
        {"photographer_status", &Service::photographerStatus},
        {"upload_photo", &Service::uploadPhoto},
    };
    try {
        const int64_t now = clock_.nowMs();
        const int64_t last = lastHousekeeping_.load();
        // A cheap look without the lock; housekeeping repeats it under the lock, as several
        // threads may get here together. now < last covers a clock that was set back, which would
        // otherwise put the work off until the old time is reached again.
        if (now - last >= 60 * 1000 || now < last) {
            std::lock_guard lock(mutex_);
            housekeeping(now);
        }
        if (r.action == "health")
            return health();
        if (r.action == "selfie_gallery")
            return selfieGallery();
        // Has to come before the test for the "card_" prefix, which would answer this action with
        // a 404.
        if (r.action == "card_config")
            return Reply{200, json{{"enabled", false}}, {}};
        if (r.action.starts_with("card_"))
            return fail(404, "Postkarten sind an diesem Stand nicht verfügbar.");
        const auto it = table.find(r.action);
        if (it == table.end())
            return fail(404, "Unbekannte Aktion.");
        if (isUploadAction(r.action) && !r.isPost)
            return fail(405, "Fotos werden per POST hochgeladen.");
        return (this->*it->second)(r);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelvo-server: %s failed: %s\n", r.action.c_str(), e.what());
        return fail(500, kInternal);
    }
}

// Lets the HTTP layer turn a device away before its body is read. No value means go on.
// storeUpload makes the same check again, because a device can be revoked while its photo is still
// arriving.
std::optional<Reply> Service::precheckUpload(const Request& r)
{
    if (!isUploadAction(r.action))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    auto check = deviceFor(*store_, r, r.action == "upload_photo" ? "photographer" : "robot");
    return check.error;
}

// ---- devices and rounds -------------------------------------------------

Service::DeviceCheck Service::deviceFor(Store& s, const Request& r, const char* kind)
{
    if (!r.deviceToken || r.deviceToken->empty())
        return {std::nullopt, fail(401, kNoDeviceToken)};
    auto d = s.deviceByToken(hashToken(*r.deviceToken));
    if (!d || !d->active || d->kind != kind)
        return {std::nullopt, fail(403, kBadDeviceToken)};
    return {std::move(d), std::nullopt};
}

// No value means the session is valid; otherwise the result is the reply to send. Callers hold
// mutex_ to match the Store they pass.
std::optional<Reply> Service::adminCheck(Store& s, const Request& r)
{
    if (!r.adminToken || r.adminToken->empty())
        return fail(401, kNoAdminToken);
    if (!s.adminSessionValid(hashToken(*r.adminToken), clock_.nowMs()))
        return fail(403, kBadAdminToken);
    return std::nullopt;
}

// Needs mutex_ held exclusively, because it creates a round when none is open. Handlers under the
// shared lock ask the Store directly and have to cope with an empty result.
Round Service::currentRoundLocked()
{
    if (auto r = store_->currentRound())
        return *r;
    store_->createRound(randomToken(), clock_.nowMs());
    return *store_->currentRound();
}

// How long after the planned capture a job still waits for its photo. robotUpload and selfieStatus
// must both use it, or a visitor could read "missed" while the photo is still accepted.
int64_t Service::missMs() const { return int64_t(config_.selfieMissSeconds) * 1000; }

// Computed in 64 bits: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
int64_t Service::retentionMs() const { return int64_t(config_.retentionDays) * 24 * 60 * kMinute; }

bool Service::codeIsFresh(const Device& robot, int64_t now) const
{
    const int64_t maxAge = int64_t(config_.selfieCodeMinutes) * kMinute;
    // With ten minutes allowed, a code set at 0 is good up to 599,999 and stale at 600,000. A set
    // time in the future, possible after the clock was put back, counts as stale too; otherwise
    // such a code would live too long.
    return isSixDigits(robot.selfieCode) && robot.codeSetMs + maxAge > now && robot.codeSetMs <= now;
}

// Returns the current code while it is fresh, unless force asks for a new one. It writes, so
// mutex_ must be held exclusively. The passed robot is updated as well, which lets callers show
// the new code without reading the row again.
std::string Service::freshCode(Device& robot, int64_t now, bool force)
{
    if (!force && codeIsFresh(robot, now))
        return robot.selfieCode;
    // selfieBegin finds the robot by its code alone, so no two active robots may share one. Codes
    // of the others are avoided even when stale, and the robot's own old code is not drawn again.
    std::set<std::string> taken;
    for (const auto& other : store_->activeRobots())
        if (other.id != robot.id)
            taken.insert(other.selfieCode);
    std::string code;
    do
        code = randomCode();
    while (taken.count(code) || code == robot.selfieCode);
    store_->setSelfieCode(robot.id, code, now);
    robot.selfieCode = code;
    robot.codeSetMs = now;
    return code;
}

void Service::deletePhotos(int64_t roundId)
{
    std::vector<int64_t> ids;
    {
        Transaction t(store_->db());
        // The ids must be collected now: once the rows are gone, nothing links the files to the
        // round.
        ids = store_->deletePhotosOfRound(roundId);
        t.commit();
    }
    // Rows first: a crash in between leaves orphans, which start-up removes.
    for (int64_t id : ids)
        files_.remove(id);
}

// The round's row stays and is only marked, so its gallery link can still answer "deleted" instead
// of 404.
void Service::deleteRound(int64_t roundId)
{
    deletePhotos(roundId);
    store_->markRoundDeleted(roundId);
}

// Drops expired rows and empties rounds past their retention, at most once a minute. Needs mutex_
// held exclusively.
void Service::housekeeping(int64_t now)
{
    const int64_t last = lastHousekeeping_.load();
    if (now - last < kMinute && now >= last)
        return;
    // Set before the work starts, so a failing run is tried again after a minute and not on every
    // request.
    lastHousekeeping_ = now;
    store_->dropExpired(now, missMs());
    // With 30 days of retention the limit passed is the moment 30 days ago. A round is marked
    // purged only after its photos have been deleted.
    for (int64_t id : store_->roundsToPurge(now - retentionMs())) {
        deletePhotos(id);
        store_->markRoundPurged(id);
    }
}

// ---- visitors -----------------------------------------------------------

Reply Service::health() { return Reply{200, json{{"version", kVersion}}, {}}; }

// Tells a visitor what a gallery link is still good for. Only the "current" states list photo ids,
// and photo() applies the same time limits before it hands out a picture.
Reply Service::galleryStatus(const Request& r)
{
    const std::string* token = r.field("token");
    if (!token)
        return missing("token");
    std::shared_lock lock(mutex_);
    Store& s = reader();
    const int64_t now = clock_.nowMs();
    // The token is hashed before the lookup, as elsewhere; the text from the request is not used
    // as the key.
    const auto round = s.roundByToken(hashToken(*token));
    if (!round)
        return fail(404, kGalleryUnknown);
    json b;
    if (round->isCurrent()) {
        b["state"] = "current";
        b["photos"] = photoList(s.photoIdsOfRound(round->id));
        return Reply{200, b, {}};
    }
    // archivedMs may be dereferenced here because a current round has already returned.
    const int64_t retentionEnd = *round->archivedMs + retentionMs();
    // The order of the cases matters. The end of retention outranks "deleted", and a grace period
    // granted by an admin is reported ahead of the normal opening time.
    if (round->purged || now >= retentionEnd) {
        b["state"] = "expired";
    } else if (round->deleted) {
        b["state"] = "deleted";
    } else if (round->graceUntilMs && *round->graceUntilMs > now) {
        b["state"] = "current";
        b["photos"] = photoList(s.photoIdsOfRound(round->id));
        b["valid_until"] = double(*round->graceUntilMs) / 1000.0;
        // Whole seconds, rounded down: 90,500 ms left gives 90. valid_until keeps the fraction.
        b["grace_seconds_left"] = (*round->graceUntilMs - now) / 1000;
    } else if (round->openUntilMs && *round->openUntilMs > now) {
        b["state"] = "current";
        b["photos"] = photoList(s.photoIdsOfRound(round->id));
        b["valid_until"] = double(*round->openUntilMs) / 1000.0;
        b["seconds_left"] = (*round->openUntilMs - now) / 1000;
    } else {
        b["state"] = "old";
    }
    return Reply{200, b, {}};
}

// Stores a visitor's request about a gallery together with a way to reach them. Fields are checked
// before the lock is taken, so malformed requests do not hold up others.
Reply Service::submitUnlock(const Request& r)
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
    if (codePoints(*name) < 2 || codePoints(*name) > 100)
        return fail(400, "Der Name muss 2 bis 100 Zeichen lang sein.");
    if (codePoints(*contact) < 3 || codePoints(*contact) > 200)
        return fail(400, "Der Kontakt muss 3 bis 200 Zeichen lang sein.");
    if (message && codePoints(*message) > 2000)
        return fail(400, "Die Nachricht darf höchstens 2000 Zeichen lang sein.");
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.nowMs();
    const auto round = store_->roundByToken(hashToken(*token));
    if (!round)
        return fail(404, kGalleryUnknown);
    // Keyed by round, so everyone with the same gallery link shares five requests an hour.
    // Requests with an unknown token have returned already and use no slot.
    if (!unlockRequests_.tryAcquire(std::to_string(round->id), now))
        return fail(429, kTooMany);
    store_->addUnlock(round->id, *name, *contact, message ? *message : std::string(), now);
    return ok();
}

Reply Service::deleteGallery(const Request& r)
{
    const std::string* token = r.field("token");
    if (!token)
        return missing("token");
    std::lock_guard lock(mutex_);
    const auto round = store_->roundByToken(hashToken(*token));
    if (!round)
        return fail(404, kGalleryUnknown);
    // A visitor's link must not empty the round that is still being photographed; adminDeleteGroup
    // does that.
    if (round->isCurrent())
        return fail(403, "Die laufende Runde kann nur der Stand löschen.");
    deleteRound(round->id);
    return ok();
}

// ---- robots -------------------------------------------------------------

Reply Service::robotStatus(const Request& r)
{
    std::shared_lock lock(mutex_);
    auto check = deviceFor(reader(), r, "robot");
    if (check.error)
        return *check.error;
    return ok(json{{"name", check.device->name}});
}

Service::json Service::jobJson(Store& s, const SelfieJob& job, const std::string& visitorToken)
{
    const auto round = s.currentRound();
    // capture_at is in seconds with a fraction: 1,700,000,003,500 ms becomes 1700000003.5. The
    // gallery is that of the round open now, since a photo is filed in whichever round is current
    // when it arrives.
    return json{{"job", job.id},
                {"visitor_token", visitorToken},
                {"capture_at", double(job.captureAtMs) / 1000.0},
                {"countdown", job.countdown},
                {"gallery", galleryPath(round)}};
}

// Shared by both paths of robotPoll, so the Store has to match the lock held there. The robot's
// code must be fresh already, as it goes out unchecked.
Reply Service::pollAnswer(Store& s, const Device& robot, int64_t now)
{
    json b{{"name", robot.name}, {"zoom", robot.zoom}};
    if (robot.crop)
        b["crop"] = json{{"x", robot.crop->x}, {"y", robot.crop->y}, {"w", robot.crop->w}, {"h", robot.crop->h}};
    b["selfie_code"] = json{{"code", robot.selfieCode}};
    if (auto job = s.pendingJobOfRobot(robot.id, now, missMs()))
        if (job->visitorToken)
            b["job"] = jobJson(s, *job, *job->visitorToken);
    return Reply{200, b, {}};
}

// Answers from the reader while the code is fresh and takes the exclusive lock only to renew it,
// so frequent polls do not block each other.
Reply Service::robotPoll(const Request& r)
{
    const int64_t now = clock_.nowMs();
    {
        // The common case only reads; renewing the code needs the writer.
        std::shared_lock lock(mutex_);
        Store& s = reader();
        auto check = deviceFor(s, r, "robot");
        if (check.error)
            return *check.error;
        if (codeIsFresh(*check.device, now))
            return pollAnswer(s, *check.device, now);
    }
    std::lock_guard lock(mutex_);
    // The shared lock cannot be upgraded and was released, so the robot may have been revoked or
    // renewed meanwhile. It is loaded again, and freshCode without force keeps a code that another
    // thread has just set.
    auto check = deviceFor(*store_, r, "robot");
    if (check.error)
        return *check.error;
    freshCode(*check.device, now, false);
    return pollAnswer(*store_, *check.device, now);
}

Reply Service::robotCrop(const Request& r)
{
    std::lock_guard lock(mutex_);
    auto check = deviceFor(*store_, r, "robot");
    if (check.error)
        return *check.error;
    const std::string* zoomText = r.field("zoom");
    if (!zoomText)
        return missing("zoom");
    const auto zoom = parseDecimal(*zoomText, 2, 4);
    if (!zoom || *zoom < 1.0 || *zoom > 4.0)
        return fail(400, "Der Zoom muss zwischen 1.0 und 4.0 liegen.");
    // Stays empty when the field is absent and is passed to setCropZoom that way.
    std::optional<Crop> crop;
    if (const std::string* c = r.field("crop")) {
        double v[4];
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            const auto comma = c->find(',', start);
            // A comma must follow each of the first three numbers and none the fourth.
            // "0.1,0.2,0.5" fails at i = 2 and a fifth number fails at i = 3.
            if ((i < 3) != (comma != std::string::npos))
                return invalid("crop");
            const auto part = parseDecimal(std::string_view(*c).substr(start, comma == std::string::npos ? std::string::npos : comma - start), 1, 6);
            if (!part)
                return invalid("crop");
            v[i] = *part;
            // After the fourth number comma is npos and start wraps to 0, which does no harm
            // because the loop ends there.
            start = comma + 1;
        }
        // Absorbs binary rounding, so that parts meant to add up to exactly 1, such as 0.333333
        // and 0.666667, are not refused.
        constexpr double eps = 1e-9;
        if (v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > 1 + eps || v[1] + v[3] > 1 + eps)
            return fail(400, "Der Bildausschnitt muss im Bild liegen und eine Fläche haben.");
        crop = Crop{v[0], v[1], v[2], v[3]};
    }
    // Comes after the parsing, so a malformed request does not use up one of the robot's 30
    // changes in five minutes.
    if (!cropChanges_.tryAcquire(std::to_string(check.device->id), clock_.nowMs()))
        return fail(429, kTooMany);
    store_->setCropZoom(check.device->id, crop, *zoom);
    return ok();
}

// Turns the scratch file into a checked, metadata-free copy in the file store. It touches no
// database and runs without mutex_, because reading, stripping and writing a large picture would
// hold up other requests. On success the caller owns the file at tempPath.
Service::Prepared Service::prepareUpload(const Request& r)
{
    Prepared p;
    if (!r.uploadPath) {
        p.error = fail(400, "Es fehlt das Foto (Feld „photo“).");
        return p;
    }
    if (r.uploadSize > config_.uploadMaxBytes) {
        p.error = fail(413, "Das Foto ist zu groß.");
        return p;
    }
    std::vector<unsigned char> bytes(std::size_t(r.uploadSize));
    {
        std::ifstream in(*r.uploadPath, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        // A short read throws and ends as a 500 in handle: the size was counted while writing, so
        // a mismatch is the server's trouble and not the client's.
        if (!in || in.gcount() != std::streamsize(bytes.size()))
            throw std::runtime_error("cannot read the uploaded file back");
    }
    // The header alone says how large the picture is; nothing is decoded.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &cs);
    tjDestroy(tj);
    if (rc != 0 || w <= 0 || h <= 0) {
        p.error = fail(400, kNotJpeg);
        return p;
    }
    // The product needs 64 bits, since 60,000 by 50,000 is already 3,000,000,000. With a limit of
    // 50 megapixels, 8000 by 6000 passes with 48 million and 9000 by 6000 is refused with 54
    // million.
    if (int64_t(w) * int64_t(h) > int64_t(config_.uploadMaxMegapixels) * 1000000) {
        p.error = fail(400, "Das Foto hat zu viele Pixel (höchstens " + std::to_string(config_.uploadMaxMegapixels) +
                                " Megapixel).");
        return p;
    }
    auto stripped = glimmora::stripPhotoMetadata(bytes);
    if (!stripped) {
        p.error = fail(400, kNotJpeg);
        return p;
    }
    // Frees the original before the copy is written; shrink_to_fit is there because clear alone
    // keeps the memory.
    bytes.clear();
    bytes.shrink_to_fit();
    // Tag and size are taken from the stripped data, because that is what gets stored and served.
    p.etag = contentTag(stripped->data(), stripped->size());
    p.size = int64_t(stripped->size());
    p.tempPath = files_.writeTemp(stripped->data(), stripped->size());
    return p;
}

// Moves a prepared file into place and records it; needs mutex_ held exclusively. The row comes
// first because its id names the file, and the commit comes last so that no visible row lacks its
// file.
int64_t Service::fileUpload(const Prepared& p, std::optional<int64_t> deviceId, const char* source,
                            const std::string* jobId)
{
    // The round is looked up when the photo is filed. If an admin opens the next round during an
    // upload, the photo goes into the new one.
    const Round round = currentRoundLocked();
    Transaction t(store_->db());
    const int64_t id = store_->addPhoto(round.id, p.size, p.etag, clock_.nowMs(), deviceId, source);
    try {
        // Until publish succeeds the file is still at its temporary path, so a failure here
        // unlinks that; a failure further down removes the published file instead.
        files_.publish(p.tempPath, id);
    } catch (...) {
        ::unlink(p.tempPath.c_str());
        throw;
    }
    try {
        if (jobId) // the job is done in the same transaction that files its photo
            store_->setJobPhoto(*jobId, id, clock_.nowMs());
        t.commit();
    } catch (...) {
        files_.remove(id);
        throw;
    }
    return id;
}

// The common path of all three upload actions. Of the two result members exactly one is set. admit
// is an optional extra rule that runs with mutex_ held and may therefore use store_.
Service::Stored Service::storeUpload(const Request& r, const char* kind, const char* source,
                                     const std::string* jobId, const UploadRule& admit)
{
    int64_t deviceId = 0;
    {
        std::lock_guard lock(mutex_);
        auto check = deviceFor(*store_, r, kind);
        if (check.error)
            return {std::nullopt, check.error};
        deviceId = check.device->id;
        const int64_t now = clock_.nowMs();
        if (admit)
            if (auto refusal = admit(deviceId, now))
                return {std::nullopt, refusal};
        // The slot is taken after the other checks, so refused uploads do not count against the
        // device. A picture that later proves unreadable has used its slot.
        if (!uploads_.tryAcquire(std::to_string(deviceId), now))
            return {std::nullopt, fail(429, kTooMany)};
    }
    // The lock is released for this slow part and taken again for the filing below.
    Prepared p = prepareUpload(r);
    if (p.error)
        return {std::nullopt, p.error};
    std::lock_guard lock(mutex_);
    return {fileUpload(p, deviceId, source, jobId), std::nullopt};
}

Reply Service::robotUpload(const Request& r)
{
    const std::string* jobId = r.field("job");
    const std::string* visitor = r.field("visitor_token");
    // The rule runs after the device check inside storeUpload, so an unknown device gets its 401
    // or 403 before it learns anything about fields or jobs. The references it captures stay valid
    // because it is called only during this statement.
    const Stored stored = storeUpload(r, "robot", "selfie", jobId, [&](int64_t robotId, int64_t now) -> std::optional<Reply> {
        if (!jobId)
            return missing("job");
        if (!visitor)
            return missing("visitor_token");
        const auto job = store_->jobById(*jobId);
        if (!job)
            return fail(404, "Auftrag nicht gefunden.");
        if (job->robotId != robotId)
            return fail(403, "Dieser Auftrag gehört zu einem anderen Fotoautomaten.");
        TokenHash vh = hashToken(*visitor);
        if (!hashesEqual(vh, job->visitorHash.data(), job->visitorHash.size()))
            return fail(403, "Besucher-Token passt nicht zum Auftrag.");
        // Until the first photo the capture deadline applies; after it only the short grace period
        // does. A job done at 100,000 takes more photos up to 129,999 and refuses them from
        // 130,000. A missing doneMs counts as 0 and thus as long past.
        if (!job->photoId && now >= job->captureAtMs + missMs())
            return fail(409, "Die Aufnahme wurde verpasst.");
        if (job->photoId && now >= job->doneMs.value_or(0) + kDoneUploadGraceMs)
            return fail(409, "Der Auftrag ist schon abgeschlossen.");
        return std::nullopt;
    });
    if (stored.error)
        return *stored.error;
    // The kiosk reads "photo_id" here; "ok" marks the answers whose success alone counts.
    return Reply{200, json{{"photo_id", *stored.photoId}}, {}};
}

Reply Service::robotManual(const Request& r)
{
    // No job and no extra rule: a robot may add photos on its own, limited by its upload rate.
    const Stored stored = storeUpload(r, "robot", "robot", nullptr);
    if (stored.error)
        return *stored.error;
    return ok(json{{"photo_id", *stored.photoId}});
}

// ---- selfies ------------------------------------------------------------

Reply Service::selfieBegin(const Request& r)
{
    const std::string* code = r.field("code");
    if (!code)
        return missing("code");
    if (code->size() > 64)
        return invalid("code");
    const int64_t now = clock_.nowMs();
    // Counts every attempt from an address, right or wrong, which limits how fast codes can be
    // tried: ten a minute.
    if (!selfieAttempts_.tryAcquire(r.clientIp, now))
        return fail(429, kTooMany);
    std::lock_guard lock(mutex_);
    bool gate = false;
    std::optional<int64_t> robotId;
    if (isSixDigits(*code)) {
        for (auto& robot : store_->activeRobots()) {
            // freshCode replaces an expired code before the comparison, so an old one no longer
            // matches.
            if (sameCode(freshCode(robot, now, false), *code)) {
                robotId = robot.id;
                // False while the robot still has a pending job; the visitor then has to begin
                // again later.
                gate = !store_->pendingJobOfRobot(robot.id, now, missMs());
                break;
            }
        }
    }
    const std::string session = randomToken();
    const int64_t expires = now + int64_t(config_.selfieSessionSeconds) * 1000;
    store_->addSession(hashToken(session), robotId, gate, now, expires);
    return Reply{200, json{{"session", session}, {"expires_at", double(expires) / 1000.0}, {"gate", gate}}, {}};
}

// Turns an open session into a capture job and returns the tokens with which the visitor follows
// it.
Reply Service::selfieStart(const Request& r)
{
    const std::string* token = r.field("session");
    if (!token)
        return missing("session");
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.nowMs();
    const auto s = store_->sessionByToken(hashToken(*token));
    if (!s || s->expiresMs <= now)
        return fail(404, "Sitzung unbekannt oder abgelaufen.");
    if (!s->gate || !s->robotId)
        return fail(403, "Diese Sitzung hat keine Freigabe für eine Aufnahme.");
    // One session is good for one capture.
    if (s->jobId)
        return fail(409, "Für diese Sitzung läuft schon eine Aufnahme.");
    auto robot = store_->deviceById(*s->robotId);
    if (!robot || !robot->active)
        return fail(409, "Der Fotoautomat ist nicht mehr in Betrieb.");
    // Checked again because gate dates from selfieBegin, and another session may have started a
    // job on this robot since.
    if (store_->pendingJobOfRobot(robot->id, now, missMs()))
        return fail(409, "Der Fotoautomat ist gerade belegt – bitte gleich noch einmal.");
    SelfieJob job;
    job.id = randomToken();
    const std::string visitor = randomToken();
    // The job carries the hash for checking uploads and status requests, and the plain token
    // because pollAnswer has to hand it to the robot.
    const TokenHash vh = hashToken(visitor);
    job.visitorHash.assign(vh.begin(), vh.end());
    job.visitorToken = visitor;
    job.robotId = robot->id;
    job.countdown = config_.selfieCountdownSeconds;
    // A countdown of 5 puts the capture 5000 ms from now; missMs is added to that for the
    // deadline.
    job.captureAtMs = now + int64_t(job.countdown) * 1000;
    Transaction t(store_->db());
    store_->addJob(job, now);
    store_->setSessionJob(s->id, job.id);
    // Forced, so that the code just used is spent and the next visitor needs the new one. Job,
    // session link and code change stand or fall together in the transaction.
    freshCode(*robot, now, true);
    t.commit();
    return Reply{200, jobJson(*store_, job, visitor), {}};
}

Reply Service::selfieStatus(const Request& r)
{
    const std::string* jobId = r.field("job");
    const std::string* visitor = r.field("visitor_token");
    if (!jobId)
        return missing("job");
    if (!visitor)
        return missing("visitor_token");
    std::shared_lock lock(mutex_);
    const int64_t now = clock_.nowMs();
    const auto job = reader().jobById(*jobId);
    if (!job)
        return fail(404, "Auftrag nicht gefunden.");
    if (!hashesEqual(hashToken(*visitor), job->visitorHash.data(), job->visitorHash.size()))
        return fail(403, "Besucher-Token passt nicht zum Auftrag.");
    json b{{"card_ready", false}, {"cards_enabled", false}};
    // The photo is tested before the clock, so a finished job remains "done" after its deadline
    // has passed.
    if (job->photoId) {
        b["state"] = "done";
        b["photo_id"] = *job->photoId;
    } else if (now >= job->captureAtMs + missMs()) {
        b["state"] = "missed";
    } else {
        b["state"] = "pending";
    }
    return Reply{200, b, {}};
}

Reply Service::selfieGallery()
{
    std::shared_lock lock(mutex_);
    const auto round = reader().currentRound();
    return Reply{200, json{{"gallery", galleryPath(round)}}, {}};
}

// ---- display ------------------------------------------------------------

std::optional<Reply> Service::displayAnswer(Store& s, const Request& r, bool mayRenewCode)
{
    const auto d = s.deviceByToken(hashToken(*r.field("token")));
    if (!d || !d->active || d->kind != "display")
        return fail(403, kBadDeviceToken);
    const auto round = s.currentRound();
    json b{{"photos", photoList(round ? s.photoIdsOfRound(round->id) : std::vector<int64_t>())},
           {"gallery_token", round ? round->galleryToken : std::string()}};
    auto robots = s.activeRobots();
    // Only the first active robot's code is shown; without robots the key is left out.
    if (!robots.empty()) {
        const int64_t now = clock_.nowMs();
        if (!codeIsFresh(robots.front(), now)) {
            if (!mayRenewCode)
                return std::nullopt;
            freshCode(robots.front(), now, false);
        }
        b["selfie_code"] = json{{"code", robots.front().selfieCode}};
    }
    if (!config_.wifiSsid.empty())
        b["wifi"] = json{{"ssid", config_.wifiSsid}, {"password", config_.wifiPassword}};
    return Reply{200, b, {}};
}

// Tries the shared lock first and repeats the whole answer under the exclusive one when the code
// has to be renewed, as robotPoll does.
Reply Service::displayStatus(const Request& r)
{
    const std::string* token = r.field("token");
    if (!token || token->empty())
        return fail(401, kNoDeviceToken);
    {
        std::shared_lock lock(mutex_);
        if (auto reply = displayAnswer(reader(), r, false))
            return *reply;
    }
    std::lock_guard lock(mutex_);
    // Can be dereferenced because with renewal allowed displayAnswer always returns a reply.
    return *displayAnswer(*store_, r, true);
}

// ---- photo.php ----------------------------------------------------------

Reply Service::photo(const std::string* idText, const std::string* token)
{
    try {
        const auto id = parseId(idText);
        if (!id)
            return fail(404, "Foto nicht gefunden.");
        if (!token || token->empty())
            return fail(403, "Kein Zugriff auf dieses Foto.");
        std::shared_lock lock(mutex_);
        Store& s = reader();
        const int64_t now = clock_.nowMs();
        const auto p = s.photoById(*id);
        if (!p)
            return fail(404, "Foto nicht gefunden.");
        const auto round = s.roundById(p->roundId);
        if (!round)
            return fail(404, "Foto nicht gefunden.");
        const TokenHash th = hashToken(*token);
        const TokenHash roundHash = hashToken(round->galleryToken);
        bool allowed = false;
        // A gallery token opens photos of its own round only: without a time limit while the round
        // is current, later only until the opening or grace time ends and within retention. These
        // conditions have to agree with galleryStatus, or a gallery would list pictures that do
        // not load.
        if (hashesEqual(th, roundHash.data(), roundHash.size())) {
            const int64_t retentionEnd = round->archivedMs.value_or(0) + retentionMs();
            allowed = round->isCurrent() ||
                      (!round->deleted && !round->purged && now < retentionEnd &&
                       (round->openUntilMs.value_or(0) > now || round->graceUntilMs.value_or(0) > now));
        } else if (round->isCurrent()) {
            // A display has no end time to respect, so its device token works for the current
            // round alone.
            const auto d = s.deviceByToken(th);
            allowed = d && d->active && d->kind == "display";
        }
        if (!allowed)
            return fail(403, "Kein Zugriff auf dieses Foto.");
        Reply r;
        // Only path and tag are returned; HttpServer opens the file after the lock is gone and
        // answers 404 if it has vanished. The added quotes belong to the ETag syntax and come back
        // in If-None-Match.
        r.photo = PhotoFile{files_.pathOf(p->id), "\"" + p->etag + "\""};
        return r;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelvo-server: photo failed: %s\n", e.what());
        return fail(500, kInternal);
    }
}

// ---- admin --------------------------------------------------------------

Reply Service::login(const Request& r)
{
    const std::string* pin = r.field("pin");
    if (!pin)
        return missing("pin");
    if (pin->size() > 128)
        return invalid("pin");
    std::optional<std::string> hash;
    {
        std::lock_guard lock(mutex_);
        hash = store_->setting("pin_hash");
    }
    if (!hash)
        return fail(409, "Am Stand ist noch keine PIN gesetzt.");
    const int64_t now = clock_.nowMs();
    // Every attempt holds a slot in both windows until it proves right, so
    // parallel guesses cannot slip past the limits.
    if (!loginPerIp_.tryAcquire(r.clientIp, now))
        return fail(429, "Zu viele Anmeldeversuche – bitte später erneut versuchen.");
    if (!loginGlobal_.tryAcquire("*", now)) {
        // The attempt was not carried out, so the slot taken a moment ago goes back to the
        // address.
        loginPerIp_.release(r.clientIp);
        return fail(429, "Zu viele Anmeldeversuche – bitte später erneut versuchen.");
    }
    // Both slots stay taken after a wrong PIN. Five failures within fifteen minutes stop an
    // address, and twenty from all addresses together stop further attempts.
    if (!verifyPin(*hash, *pin))
        return fail(403, "PIN falsch.");
    loginPerIp_.release(r.clientIp);
    loginGlobal_.release("*");
    const std::string token = randomToken();
    std::lock_guard lock(mutex_);
    store_->addAdminSession(hashToken(token), now, now + kAdminSessionMs);
    return Reply{200, json{{"admin_token", token}, {"expires_at", double(now + kAdminSessionMs) / 1000.0}}, {}};
}

// Lists up to 200 archived rounds, including those whose photos are gone.
Reply Service::adminArchive(const Request& r)
{
    std::shared_lock lock(mutex_);
    Store& s = reader();
    if (auto e = adminCheck(s, r))
        return *e;
    const int64_t now = clock_.nowMs();
    const int64_t retention = retentionMs();
    json groups = json::array();
    for (const auto& round : s.archivedRounds(200)) {
        // The later of the two deadlines counts, and a missing one is 0. A deadline already passed
        // would give a negative rest, which is raised to 0 below.
        const int64_t until = std::max(round.openUntilMs.value_or(0), round.graceUntilMs.value_or(0));
        const bool gone = round.deleted || round.purged || now >= *round.archivedMs + retention;
        groups.push_back(json{{"id", round.id},
                              {"token", round.galleryToken},
                              {"seconds_left", gone ? 0 : std::max<int64_t>(0, (until - now) / 1000)},
                              {"deleted", round.deleted},
                              {"count", s.photoCount(round.id)}});
    }
    return Reply{200, json{{"groups", groups}}, {}};
}

// Closes the current round and opens the next. Both happen in one transaction, so a failure cannot
// leave the booth without an open round.
Reply Service::adminNext(const Request& r)
{
    std::lock_guard lock(mutex_);
    if (auto e = adminCheck(*store_, r))
        return *e;
    const int64_t now = clock_.nowMs();
    // Fetched before the transaction starts, because it may create a round itself.
    const Round current = currentRoundLocked();
    Transaction t(store_->db());
    store_->archiveRound(current.id, now, now + int64_t(config_.galleryOpenMinutes) * kMinute);
    const int64_t next = store_->createRound(randomToken(), now);
    t.commit();
    return ok(json{{"archived", current.id}, {"round", next}});
}

Reply Service::adminDeleteGroup(const Request& r)
{
    std::lock_guard lock(mutex_);
    if (auto e = adminCheck(*store_, r))
        return *e;
    const auto [id, badId] = idField(r, "id");
    if (badId)
        return *badId;
    const Round current = currentRoundLocked();
    // 0 stands for the current round, so the caller need not know its id. Its photos go but it is
    // not marked deleted, and its gallery link keeps working.
    if (id == 0 || id == current.id) {
        deletePhotos(current.id); // the round itself goes on
        return ok();
    }
    const auto round = store_->roundById(id);
    if (!round)
        return fail(404, "Runde nicht gefunden.");
    deleteRound(round->id);
    return ok();
}

// Reopens an archived gallery for a while, as long as its photos still exist.
Reply Service::adminExtend(const Request& r)
{
    std::lock_guard lock(mutex_);
    if (auto e = adminCheck(*store_, r))
        return *e;
    const auto [id, badId] = idField(r, "id");
    if (badId)
        return *badId;
    const int64_t now = clock_.nowMs();
    const auto round = store_->roundById(id);
    if (id == 0 || (round && round->isCurrent()))
        return fail(409, "Die laufende Runde ist ohnehin freigeschaltet.");
    if (!round)
        return fail(404, "Runde nicht gefunden.");
    if (round->deleted)
        return fail(409, "Die Fotos dieser Runde sind gelöscht.");
    if (round->purged || now >= *round->archivedMs + retentionMs())
        return fail(409, "Die Fotos dieser Runde sind nicht mehr gespeichert.");
    // Counted from now and not added to any time left: with 60 minutes, a call at 1,000,000 ms
    // sets 4,600,000 and reports 4600.0.
    const int64_t until = now + int64_t(config_.extendMinutes) * kMinute;
    store_->setGrace(round->id, until);
    return ok(json{{"grace_until", double(until) / 1000.0}});
}

// ---- photographers ------------------------------------------------------

Reply Service::registerPhotographer(const Request& r)
{
    const std::string* reg = r.field("reg_token");
    const std::string* nameText = r.field("name");
    if (!reg)
        return missing("reg_token");
    if (!nameText)
        return missing("name");
    // Trimmed before measuring, so blanks cannot make up the minimum length; the token is trimmed
    // too, for stray spaces from copying.
    const std::string name = trimBlanks(*nameText);
    if (codePoints(name) < 2 || codePoints(name) > 64)
        return fail(400, "Der Gerätename muss 2 bis 64 Zeichen lang sein.");
    const int64_t now = clock_.nowMs();
    if (!registrations_.tryAcquire(r.clientIp, now))
        return fail(429, kTooMany);
    std::lock_guard lock(mutex_);
    const auto invite = store_->inviteByToken(hashToken(trimBlanks(*reg)));
    // Only the expiry ends an invitation here. Uses are counted but not limited, so several
    // devices can register with one.
    if (!invite || invite->expiresMs <= now)
        return fail(403, "Registrierungs-Token ungültig oder abgelaufen.");
    const std::string token = randomToken();
    // The device and the use count are recorded together or not at all.
    Transaction t(store_->db());
    const int64_t id = store_->addDevice("photographer", name, hashToken(token), now, invite->id);
    store_->countInviteUse(invite->id);
    t.commit();
    return Reply{200, json{{"device_token", token}, {"id", id}}, {}};
}

Reply Service::photographerStatus(const Request& r)
{
    std::shared_lock lock(mutex_);
    auto check = deviceFor(reader(), r, "photographer");
    if (check.error)
        return *check.error;
    return ok(json{{"name", check.device->name}});
}

Reply Service::uploadPhoto(const Request& r)
{
    const Stored stored = storeUpload(r, "photographer", "photographer", nullptr);
    if (stored.error)
        return *stored.error;
    return ok(json{{"photo_id", *stored.photoId}});
}

// ---- operator commands --------------------------------------------------

Service::NewToken Service::addDevice(const std::string& kind, const std::string& name)
{
    std::lock_guard lock(mutex_);
    const std::string token = randomToken();
    const int64_t id = store_->addDevice(kind, name, hashToken(token), clock_.nowMs());
    return {id, token};
}

std::vector<Device> Service::devices()
{
    std::lock_guard lock(mutex_);
    return store_->devices();
}

// Works on the device whatever its kind, and deviceFor refuses it from the next request on.
bool Service::revokeDevice(int64_t id)
{
    std::lock_guard lock(mutex_);
    return store_->setDeviceActive(id, nullptr, false);
}

// Passes the kind along, so that a wrong id does not switch off a robot or display.
bool Service::blockPhotographer(int64_t id)
{
    std::lock_guard lock(mutex_);
    return store_->setDeviceActive(id, "photographer", false);
}

Service::NewToken Service::invitePhotographer(int hours)
{
    std::lock_guard lock(mutex_);
    const std::string token = randomToken();
    const int64_t now = clock_.nowMs();
    // 24 hours give 86,400,000 ms; the cast keeps the product in 64 bits.
    const int64_t id = store_->addInvite(hashToken(token), now, now + int64_t(hours) * 60 * kMinute);
    return {id, token};
}

std::vector<Invite> Service::invites()
{
    std::lock_guard lock(mutex_);
    return store_->invites();
}

// Returns false and leaves the old PIN and its sessions alone when hashPin gives no result.
// Hashing is done before the lock is taken.
bool Service::setPin(const std::string& pin)
{
    const auto hash = hashPin(pin);
    if (!hash)
        return false;
    std::lock_guard lock(mutex_);
    // Hash and sessions change together, so no session opened with the old PIN survives beside the
    // new one.
    Transaction t(store_->db());
    store_->setSetting("pin_hash", *hash);
    store_->dropAdminSessions(); // a new PIN logs every admin out
    t.commit();
    return true;
}

std::vector<Unlock> Service::unlocks()
{
    std::lock_guard lock(mutex_);
    return store_->unlocks(500);
}

std::string Service::currentGalleryToken()
{
    std::lock_guard lock(mutex_);
    // Takes the exclusive lock although it looks like a read, because the call creates the first
    // round when none exists.
    return currentRoundLocked().galleryToken;
}

} // namespace zelvo
