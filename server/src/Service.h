#pragma once

#include "Clock.h"
#include "Config.h"
#include "PhotoFiles.h"
#include "RateLimiter.h"
#include "Store.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>

namespace zelvo {

inline constexpr const char* kVersion = "0.1.0";

// What the HTTP layer parsed out of one request. Fields come from the query
// and, for uploads, from the multipart body's text parts.
struct Request {
    std::string action;
    std::map<std::string, std::string> fields;
    std::optional<std::string> deviceToken; // X-Device-Token
    std::optional<std::string> adminToken;  // X-Admin-Token
    std::string clientIp;
    bool isPost = false;
    std::optional<std::string> uploadPath; // the photo part, streamed to a temp file
    int64_t uploadSize = 0;

    const std::string* field(const char* name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
};

struct PhotoFile {
    std::string path;
    std::string etag;
};

struct Reply {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    std::optional<PhotoFile> photo; // photo.php: the file to send
};

// The stand's rules: who may do what, what each action answers and with
// which status. Thread-safe; the store is used under one lock, while the
// slow parts (PIN hashing, reading and stripping uploads) run outside it.
class Service {
public:
    Service(const std::string& dataDir, Config config, Clock& clock);

    const Config& config() const { return config_; }
    int64_t nowMs() { return clock_.nowMs(); }

    // Start-up: creates the first round if there is none, removes orphan files.
    int recover();

    Reply handle(const Request& request);
    Reply photo(const std::string* id, const std::string* token);
    // Before an upload's body is read: refuses unknown actions and bad device
    // tokens so nobody streams 25 MiB only to hear 403.
    std::optional<Reply> precheckUpload(const Request& request);
    static bool isUploadAction(const std::string& action);
    // Where the HTTP layer streams upload bodies; emptied at start-up.
    const std::string& uploadScratchDir() const { return files_.tmpDir(); }

    // Operator commands (CLI).
    struct NewToken {
        int64_t id;
        std::string token;
    };
    NewToken addDevice(const std::string& kind, const std::string& name);
    std::vector<Device> devices();
    bool revokeDevice(int64_t id);
    bool blockPhotographer(int64_t id);
    NewToken invitePhotographer(int hours);
    std::vector<Invite> invites();
    bool setPin(const std::string& pin);
    std::vector<Unlock> unlocks();
    std::string currentGalleryToken();

private:
    using json = nlohmann::json;

    Reply health();
    Reply galleryStatus(const Request& r);
    Reply submitUnlock(const Request& r);
    Reply deleteGallery(const Request& r);
    Reply robotStatus(const Request& r);
    Reply robotPoll(const Request& r);
    Reply robotCrop(const Request& r);
    Reply robotUpload(const Request& r);
    Reply robotManual(const Request& r);
    Reply selfieBegin(const Request& r);
    Reply selfieStart(const Request& r);
    Reply selfieStatus(const Request& r);
    Reply selfieGallery();
    Reply displayStatus(const Request& r);
    Reply login(const Request& r);
    Reply adminArchive(const Request& r);
    Reply adminNext(const Request& r);
    Reply adminDeleteGroup(const Request& r);
    Reply adminExtend(const Request& r);
    Reply registerPhotographer(const Request& r);
    Reply photographerStatus(const Request& r);
    Reply uploadPhoto(const Request& r);

    // All below expect mutex_ held.
    struct DeviceCheck {
        std::optional<Device> device;
        std::optional<Reply> error;
    };
    DeviceCheck deviceFor(Store& s, const Request& r, const char* kind);
    std::optional<Reply> adminCheck(Store& s, const Request& r);
    Round currentRoundLocked();
    // A selfie with no photo this long after its capture time is missed.
    int64_t missMs() const;
    // Photos of an archived round are kept this long after archiving.
    int64_t retentionMs() const;
    bool codeIsFresh(const Device& robot, int64_t now) const;
    std::string freshCode(Device& robot, int64_t now, bool force);
    json jobJson(Store& s, const SelfieJob& job, const std::string& visitorToken);
    Reply pollAnswer(Store& s, const Device& robot, int64_t now);
    std::optional<Reply> displayAnswer(Store& s, const Request& r, bool mayRenewCode);
    // This thread's own read-only connection: reads run in parallel under a
    // shared lock (WAL), writes use store_ under the exclusive lock.
    Store& reader();
    void deletePhotos(int64_t roundId);
    // Its photos go; the round stays, marked deleted, so its gallery says so.
    void deleteRound(int64_t roundId);
    void housekeeping(int64_t now);

    // One upload from start to end: the device of `kind`, `admit` (the
    // action's own rules, under the lock) and the device's rate limit; then
    // the photo is checked and stripped outside the lock and filed
    // crash-safely into the current round, completing `jobId` if given.
    // On success photoId is set.
    struct Stored {
        std::optional<int64_t> photoId;
        std::optional<Reply> error;
    };
    using UploadRule = std::function<std::optional<Reply>(int64_t deviceId, int64_t now)>;
    Stored storeUpload(const Request& r, const char* kind, const char* source, const std::string* jobId,
                       const UploadRule& admit = {});
    struct Prepared {
        std::string tempPath;
        int64_t size = 0;
        std::string etag;
        std::optional<Reply> error;
    };
    Prepared prepareUpload(const Request& r);
    int64_t fileUpload(const Prepared& p, std::optional<int64_t> deviceId, const char* source,
                       const std::string* jobId); // mutex_ held

    Config config_;
    Clock& clock_;
    PhotoFiles files_;
    std::string dbPath_;
    uint64_t instance_;
    std::shared_mutex mutex_;
    std::unique_ptr<Store> store_;
    std::atomic<int64_t> lastHousekeeping_{0};

    RateLimiter selfieAttempts_;  // per address
    RateLimiter loginPerIp_;
    RateLimiter loginGlobal_;
    RateLimiter cropChanges_;     // per robot
    RateLimiter uploads_;         // per device
    RateLimiter unlockRequests_;  // per gallery
    RateLimiter registrations_;   // per address
};

} // namespace zelvo
