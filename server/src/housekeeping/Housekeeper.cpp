#include "housekeeping/Housekeeper.h"
#include "log/Log.h"

#include "housekeeping/CardRetention.h"
#include "stand/UploadIds.h"

#include <cstdio>

namespace zelvo {

Housekeeper::Housekeeper(Stand& stand, std::chrono::milliseconds period) : stand_(stand), period_(period) {}

Housekeeper::~Housekeeper() { stop(); }

void Housekeeper::start()
{
    std::lock_guard lock(mutex_);
    if (running_)
        return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void Housekeeper::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool Housekeeper::due(int64_t now) const
{
    const int64_t last = last_.load();
    return now - last >= kMinute || now < last;
}

void Housekeeper::catchUp()
{
    std::unique_lock lock(mutex_);
    if (!running_ || stopping_)
        return;
    uint64_t want = started_; // a pass under way may have claimed this minute already
    if (due(stand_.nowMs())) {
        requested_ = true;
        want = started_ + 1; // a pass that starts after this call
        wake_.notify_all();
    }
    wake_.wait(lock, [&] { return done_ >= want || stopping_; });
}

void Housekeeper::loop()
{
    std::unique_ptr<Store> store;
    bool first = true;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!first)
                wake_.wait_for(lock, period_, [&] { return requested_ || stopping_; });
            first = false;
            if (stopping_)
                break;
            requested_ = false;
            ++started_;
        }
        try {
            if (!store)
                store = std::make_unique<Store>(stand_.dbPath());
            pass(*store);
        } catch (const std::exception& e) {
            log::error(log::Category::Housekeeping, log::format("housekeeping failed: %s", e.what()));
            store.reset(); // a fresh connection next time
        }
        {
            std::lock_guard lock(mutex_);
            ++done_;
        }
        wake_.notify_all();
    }
    wake_.notify_all();
}

void Housekeeper::pass(Store& store)
{
    const int64_t now = stand_.nowMs();
    if (!due(now))
        return;
    last_ = now;
    store.dropExpired(now, stand_.missMs());
    forgetUploadIds(store, now);
    for (int64_t id : store.roundsToPurge(now - stand_.retentionMs())) {
        std::vector<int64_t> ids;
        {
            Transaction t(store.db());
            ids = store.deletePhotosOfRound(id);
            t.commit();
        }
        // Rows first: a crash in between leaves orphans, which start-up removes.
        for (int64_t photo : ids)
            stand_.files().remove(photo);
        store.markRoundPurged(id);
    }
    std::vector<int64_t> held;
    {
        Transaction t(store.db());
        held = store.deleteHeldPhotos(now);
        t.commit();
    }
    for (int64_t photo : held)
        stand_.files().remove(photo);
    store.dropStaleUnlocks(now - stand_.retentionMs());
    purgeCards(stand_, store, now);
}

} // namespace zelvo
