#pragma once

#include "stand/Clock.h"
#include "stand/Config.h"
#include "stand/PhotoFiles.h"
#include "stand/RateLimiter.h"
#include "stand/RenditionQueue.h"
#include "stand/Store.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

namespace zelvo {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr int64_t kMinute = 60 * 1000;
// How long deleted photos (the admin's, or a visitor's whole gallery) can
// still be brought back by the staff.
inline constexpr int64_t kHeldPhotoMs = 24 * 60 * kMinute;

// The fixed rules' counters, shared by the areas that enforce them.
struct Limiters {
    explicit Limiters(const Config& config);
    // Wrong selfie codes: a generous allowance per address (visitors share
    // the stand's Wi-Fi address) and a budget for everyone together. They
    // only decide whether a wrong code is answered 429 (and keep a flood
    // out of the sessions table): the code is checked first, and the
    // search is bounded by the wrong guesses each live code may take.
    static constexpr int kWrongCodesPerIpPerMinute = 120;
    static constexpr int kWrongCodesPerMinute = 600;
    RateLimiter wrongCodesPerIp;
    RateLimiter wrongCodes;
    RateLimiter loginPerIp;
    RateLimiter loginGlobal;
    RateLimiter cropChanges;    // per robot
    RateLimiter uploads;        // per device
    RateLimiter unlockRequests; // per gallery
    RateLimiter registrations;  // per address
};

// What the web console may change while the stand runs. Its values are kept
// in the settings table and win over zelvo.toml's from then on.
struct LiveSettings {
    std::string wifiSsid;
    std::string wifiPassword;
    int64_t priceCents = 0;
};

// Everything one stand's handlers share, handed to each area at start-up.
// Reads run in parallel on each thread's own connection under the shared
// lock (WAL); writes use the one writer connection under the exclusive lock.
class Stand {
public:
    Stand(const std::string& dataDir, Config config, Clock& clock);

    const Config& config() const { return config_; }
    // Unique among the stands of this process, also those gone: what a
    // thread remembers about a stand is keyed by it.
    uint64_t id() const { return id_; }
    int64_t nowMs() { return clock_.nowMs(); }
    PhotoFiles& files() { return files_; }
    const std::string& dbPath() const { return dbPath_; }
    Limiters& limits() { return limits_; }
    RenditionQueue& renditions() { return renditions_; }

    std::shared_mutex& lock() { return mutex_; }
    Store& writer() { return *store_; } // exclusive lock held

    // Runs `work(store, transaction)` under the exclusive lock with the
    // database's write lock taken. Another program (a command beside
    // `serve`, a backup) may hold that lock for a while: the wait for it
    // happens outside the stand's lock, so reads and other requests go on and
    // only this caller waits, as long as the database's own busy time-out.
    // Throws DbError "database is locked" when it never comes free.
    template <class Work>
    auto whenWritable(Work&& work)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            {
                std::lock_guard held(mutex_);
                if (store_->db().tryBegin()) {
                    Transaction t(store_->db(), Transaction::Begun{});
                    return work(*store_, t);
                }
            }
            if (std::chrono::steady_clock::now() >= giveUp)
                throw DbError("database is locked");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Store& reader(); // shared or exclusive lock held

    LiveSettings live() const;
    // Stores and applies at once; the caller has checked the values.
    void setLive(const LiveSettings& settings);
    // When a kiosk last asked; kept in memory only, so a poll costs no write.
    void sawDevice(int64_t id, int64_t now);
    std::optional<int64_t> lastSeen(int64_t id) const;

    // Start-up: creates the first round if there is none, removes orphan files.
    int recover();
    // Uploads filed but not yet checked (a restart before their turn).
    std::vector<int64_t> uncheckedPhotos();

    // All below expect the exclusive lock held.
    Round currentRound();
    void deletePhotos(int64_t roundId);
    // Its photos go; the round stays, marked deleted, so its gallery says so.
    void deleteRound(int64_t roundId);

    // A selfie with no photo this long after its capture time is missed.
    int64_t missMs() const { return int64_t(config_.selfieMissSeconds) * 1000; }
    // Photos of an archived round are kept this long after archiving.
    int64_t retentionMs() const { return int64_t(config_.retentionDays) * 24 * 60 * kMinute; }

private:
    RenditionQueue::Hooks renditionHooks();

    uint64_t id_;
    Config config_;
    Clock& clock_;
    PhotoFiles files_;
    std::string dbPath_;
    std::shared_mutex mutex_;
    std::unique_ptr<Store> store_;
    // One reading connection per thread that reads, closed with the stand.
    std::mutex readersMutex_;
    std::map<std::thread::id, std::unique_ptr<Store>> readers_;
    Limiters limits_;
    mutable std::mutex liveMutex_;
    LiveSettings live_;
    std::map<int64_t, int64_t> seen_;
    RenditionQueue renditions_; // last: its worker stops before the rest goes
};

} // namespace zelvo
