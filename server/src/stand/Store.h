#pragma once

#include "Database.h"
#include "DeviceKind.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

namespace zelvo {

struct Crop {
    double x = 0, y = 0, w = 1, h = 1;
};

struct Device {
    int64_t id = 0;
    DeviceKind kind = DeviceKind::Robot;
    std::string name;
    int64_t createdMs = 0;
    bool active = true;
    std::optional<Crop> crop;
    double zoom = 1.0;
    std::string selfieCode;
    int64_t codeSetMs = 0;
    // A robot's shutter as the staff set it: "auto" (the kiosk takes the
    // photo at 0 by itself) or "manual"; empty leaves it to the kiosk.
    std::string shutter;
};

struct Invite {
    int64_t id = 0;
    int64_t createdMs = 0;
    int64_t expiresMs = 0;
    int64_t uses = 0;
};

struct Round {
    int64_t id = 0;
    std::string galleryToken;
    int64_t createdMs = 0;
    std::optional<int64_t> archivedMs;
    std::optional<int64_t> openUntilMs;
    std::optional<int64_t> graceUntilMs;
    bool deleted = false;
    bool purged = false; // photos removed after the retention period
    bool isCurrent() const { return !archivedMs; }
};

struct Photo {
    int64_t id = 0;
    int64_t roundId = 0;
    int64_t size = 0;
    std::string etag;
};

// A photo the admin deleted, kept back until restored or its day is up.
struct HeldPhoto {
    int64_t id = 0;
    int64_t roundId = 0;
};

struct SelfieSession {
    int64_t id = 0;
    std::optional<int64_t> robotId;
    bool gate = false;
    int64_t expiresMs = 0;
    std::optional<std::string> jobId;
};

struct SelfieJob {
    std::string id;
    int64_t robotId = 0;
    std::vector<unsigned char> visitorHash;
    std::optional<std::string> visitorToken; // kept in clear only while the robot may need it
    int64_t captureAtMs = 0;
    int countdown = 0;
    std::optional<int64_t> photoId;
    std::optional<int64_t> doneMs;
};

struct Unlock {
    int64_t id = 0;
    int64_t roundId = 0;
    std::string name, contact, message;
    int64_t createdMs = 0;
};

// All SQL of the server. Not thread-safe: the stand's lock serialises access.
class Store {
public:
    explicit Store(const std::string& path) : db_(path) {}
    Database& db() { return db_; }

    std::optional<std::string> setting(const char* key);
    void setSetting(const char* key, const std::string& value);

    int64_t addDevice(DeviceKind kind, const std::string& name, const TokenHash& hash, int64_t now,
                      std::optional<int64_t> inviteId = std::nullopt);
    std::vector<Device> devices();
    std::optional<Device> deviceById(int64_t id);
    std::optional<Device> deviceByToken(const TokenHash& hash);
    // Without a kind: a robot or display, never a phone.
    bool setDeviceActive(int64_t id, std::optional<DeviceKind> kind, bool active);
    void setCropZoom(int64_t id, const std::optional<Crop>& crop, double zoom);
    void setSelfieCode(int64_t id, const std::string& code, int64_t now);
    bool setShutter(int64_t id, const std::string& shutter); // robots only
    std::vector<Device> activeRobots();

    int64_t addInvite(const TokenHash& hash, int64_t now, int64_t expires);
    std::optional<Invite> inviteByToken(const TokenHash& hash);
    void countInviteUse(int64_t id);
    std::vector<Invite> invites();

    void addAdminSession(const TokenHash& hash, int64_t now, int64_t expires);
    bool adminSessionValid(const TokenHash& hash, int64_t now);
    void dropAdminSessions();

    std::optional<Round> currentRound();
    int64_t createRound(const std::string& token, int64_t now);
    void archiveRound(int64_t id, int64_t now, int64_t openUntil);
    std::optional<Round> roundById(int64_t id);
    std::optional<Round> roundByToken(const TokenHash& hash);
    void setGrace(int64_t id, int64_t until);
    void markRoundDeleted(int64_t id);
    void markRoundPurged(int64_t id);
    std::vector<Round> archivedRounds(int limit);
    std::vector<int64_t> roundsToPurge(int64_t archivedBefore);

    struct NewPhoto {
        int64_t roundId = 0;
        int64_t size = 0;
        std::string etag;
        int64_t now = 0;
        std::optional<int64_t> deviceId;
        const char* source = "";
        int orientation = 1; // EXIF orientation still to apply
        uint32_t crc32 = 0;
    };
    // Filed unchecked: seen by nobody until settlePhoto.
    int64_t addPhoto(const NewPhoto& photo);
    // An unchecked photo's orientation still to apply; nothing once checked or gone.
    std::optional<int> uncheckedOrientation(int64_t id);
    std::vector<int64_t> uncheckedPhotos();
    // Its check passed: visible from now on, with the bytes as they are now
    // (size < 0: as they were filed).
    void settlePhoto(int64_t id, int64_t size, const std::string& etag, uint32_t crc32);
    // Its check failed: the row goes (and its selfie is open again); false
    // when it was checked already or gone. The file is the caller's.
    bool dropUncheckedPhoto(int64_t id);
    // Visible photos of a round with their CRC-32 where it is known.
    std::vector<std::pair<int64_t, std::optional<uint32_t>>> photoCrcsOfRound(int64_t roundId);
    std::optional<Photo> photoById(int64_t id);
    // The photo and its round, for the hot photo path: remembered per
    // connection until anyone commits anything to the database.
    std::optional<std::pair<Photo, Round>> photoWithRound(int64_t id);
    // The same, always asked: for a caller that keeps its own answer on the
    // same change stamp and would only fill both.
    std::optional<std::pair<Photo, Round>> photoWithRoundUncached(int64_t id);
    std::vector<int64_t> photoIdsOfRound(int64_t roundId);
    // The originals' bytes together: what "all photos" costs to download.
    int64_t photoBytes(int64_t roundId);
    int64_t photoCount(int64_t roundId);
    // Photos held back by the admin's deletion are left out of all of the
    // above and of photoExists: nobody sees or fetches them.
    std::vector<int64_t> deletePhotosOfRound(int64_t roundId); // returns the deleted ids, held ones too
    bool photoExists(int64_t id);
    // A selfie job of the visitor with this token hash made the photo.
    bool photoOfVisitor(int64_t photoId, const TokenHash& visitor);
    // The photo's file must stay (also while it is held back).
    bool photoFileNeeded(int64_t id);
    // The admin's deletion: the round's photos vanish until `until`.
    int64_t holdPhotosOfRound(int64_t roundId, int64_t until);
    // Also brings back the rounds whose gallery a visitor deleted.
    std::vector<HeldPhoto> restoreHeldPhotos(int64_t now);
    int64_t heldPhotoCount(int64_t now);
    // Held photos whose day is up; the rows are gone, the files are the caller's.
    std::vector<int64_t> deleteHeldPhotos(int64_t now);

    int64_t addSession(const TokenHash& hash, std::optional<int64_t> robotId, bool gate, int64_t now, int64_t expires);
    std::optional<SelfieSession> sessionByToken(const TokenHash& hash);
    void setSessionJob(int64_t sessionId, const std::string& jobId);

    void addJob(const SelfieJob& job, int64_t now);
    std::optional<SelfieJob> jobById(const std::string& id);
    std::optional<SelfieJob> pendingJobOfRobot(int64_t robotId, int64_t now, int64_t missMs);
    void setJobPhoto(const std::string& id, int64_t photoId, int64_t now);

    int64_t addUnlock(int64_t roundId, const std::string& name, const std::string& contact, const std::string& message,
                      int64_t now);
    std::vector<Unlock> unlocks(int limit); // newest first
    // A round unlocked again has answered its requests.
    void closeUnlocksOfRound(int64_t roundId);
    // Requests whose round is gone or past its retention: personal data kept
    // no longer than the photos it asks about.
    void dropStaleUnlocks(int64_t archivedBefore);

    // Housekeeping: forget what has run out.
    void dropExpired(int64_t now, int64_t missMs);

private:
    Database db_;
    std::optional<Database::ChangeStamp> photoMemoStamp_;
    std::unordered_map<int64_t, std::optional<std::pair<Photo, Round>>> photoMemo_;
};

} // namespace zelvo
