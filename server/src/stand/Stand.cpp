#include "stand/Stand.h"

#include "stand/Crypto.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/stat.h>

namespace zelvo {
Limiters::Limiters(const Config& config)
    : wrongCodesPerIp(kWrongCodesPerIpPerMinute, kMinute), wrongCodes(kWrongCodesPerMinute, kMinute),
      loginPerIp(5, 15 * kMinute), loginGlobal(20, 15 * kMinute), cropChanges(30, 5 * kMinute),
      uploads(config.uploadsPerDevicePerMinute, kMinute), unlockRequests(5, 60 * kMinute), registrations(10, kMinute)
{
}

namespace {
std::atomic<uint64_t> standsMade{0};
}

Stand::Stand(const std::string& dataDir, Config config, Clock& clock)
    : id_(++standsMade), config_(std::move(config)), clock_(clock), files_(dataDir), dbPath_(dataDir + "/zelvo.db"),
      store_(std::make_unique<Store>(dbPath_)), limits_(config_), renditions_(files_, renditionHooks())
{
    ::chmod(dbPath_.c_str(), 0600);
    live_ = {config_.wifiSsid, config_.wifiPassword, config_.cards.priceCents};
    if (auto v = store_->setting("live.wifi_ssid"))
        live_.wifiSsid = *v;
    if (auto v = store_->setting("live.wifi_password"))
        live_.wifiPassword = *v;
    if (auto v = store_->setting("live.price_cents"))
        live_.priceCents = std::stoll(*v);
}

LiveSettings Stand::live() const
{
    std::lock_guard lock(liveMutex_);
    return live_;
}

void Stand::setLive(const LiveSettings& settings)
{
    {
        std::lock_guard lock(mutex_);
        Transaction t(store_->db());
        store_->setSetting("live.wifi_ssid", settings.wifiSsid);
        store_->setSetting("live.wifi_password", settings.wifiPassword);
        store_->setSetting("live.price_cents", std::to_string(settings.priceCents));
        t.commit();
    }
    std::lock_guard lock(liveMutex_);
    live_ = settings;
}

void Stand::sawDevice(int64_t id, int64_t now)
{
    std::lock_guard lock(liveMutex_);
    int64_t& last = seen_[id];
    last = std::max(last, now);
}

std::optional<int64_t> Stand::lastSeen(int64_t id) const
{
    std::lock_guard lock(liveMutex_);
    const auto it = seen_.find(id);
    return it == seen_.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

Store& Stand::reader()
{
    // Every request reads: after its first time a thread finds its
    // connection without the map's lock, which all threads would queue on.
    thread_local uint64_t standOfLast = 0;
    thread_local Store* last = nullptr;
    if (standOfLast == id_)
        return *last;
    std::lock_guard lock(readersMutex_);
    auto& local = readers_[std::this_thread::get_id()];
    if (!local)
        local = std::make_unique<Store>(dbPath_);
    standOfLast = id_;
    last = local.get();
    return *local;
}

RenditionQueue::Hooks Stand::renditionHooks()
{
    RenditionQueue::Hooks h;
    h.stillFiled = [this](int64_t id) {
        std::shared_lock lock(mutex_);
        return reader().photoFileNeeded(id);
    };
    h.unchecked = [this](int64_t id) {
        std::shared_lock lock(mutex_);
        return reader().uncheckedOrientation(id);
    };
    h.passed = [this](int64_t id, const std::optional<RenditionQueue::Hooks::Changed>& changed) {
        whenWritable([&](Store& store, Transaction& t) {
            if (const auto p = store.uncheckedOrientation(id)) {
                if (changed)
                    store.settlePhoto(id, changed->size, changed->etag, changed->crc32);
                else
                    store.settlePhoto(id, -1, {}, 0);
            }
            t.commit();
        });
    };
    h.failed = [this](int64_t id) {
        whenWritable([&](Store& store, Transaction& t) {
            store.dropUncheckedPhoto(id);
            t.commit();
        });
    };
    return h;
}

std::vector<int64_t> Stand::uncheckedPhotos()
{
    std::lock_guard lock(mutex_);
    return store_->uncheckedPhotos();
}

int Stand::recover()
{
    std::lock_guard lock(mutex_);
    currentRound();
    return files_.removeOrphans([this](int64_t id) { return store_->photoFileNeeded(id); });
}

Round Stand::currentRound()
{
    if (auto r = store_->currentRound())
        return *r;
    store_->createRound(randomToken(), clock_.nowMs());
    return *store_->currentRound();
}

void Stand::deletePhotos(int64_t roundId)
{
    std::vector<int64_t> ids;
    {
        Transaction t(store_->db());
        ids = store_->deletePhotosOfRound(roundId);
        t.commit();
    }
    // Rows first: a crash in between leaves orphans, which start-up removes.
    for (int64_t id : ids)
        files_.remove(id);
}

void Stand::deleteRound(int64_t roundId)
{
    deletePhotos(roundId);
    store_->markRoundDeleted(roundId);
}

} // namespace zelvo
