#pragma once

#include "stand/PhotoFiles.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {

// Makes the grid and screen renditions of photos on one background thread,
// so an upload is acknowledged before they exist. Until a photo's renditions
// are recorded, photo.php answers a width request with the original.
//
// An upload is filed unchecked: its decode check is the decode that makes
// its renditions, here. Before that the photo is turned upright (EXIF
// orientation), converted from CMYK or decoded from HEIF; once it passed,
// `passed` makes it visible; one that fails is removed and logged, and
// nobody ever saw it.
//
// This one thread is the server's only full decode of uploads, so however
// many arrive at once, one progressive photo's coefficients are in memory
// at a time (the upload refuses those whose buffer would exceed
// kMultiScanBudgetBytes).
//
// A photo deleted while its renditions are made: the worker records them,
// then asks `stillFiled`; if the row is gone it removes them itself. A
// deletion removes the row first and the recorded renditions after, so one
// of the two always sees them.
class RenditionQueue {
public:
    struct Hooks {
        std::function<bool(int64_t)> stillFiled;
        // The orientation still to apply when the photo is filed unchecked;
        // nothing when it is checked (or gone).
        std::function<std::optional<int>(int64_t)> unchecked;
        // Checked: visible from now on. Size, tag and CRC when the file changed.
        struct Changed {
            int64_t size = 0;
            std::string etag;
            uint32_t crc32 = 0;
        };
        std::function<void(int64_t, const std::optional<Changed>&)> passed;
        // Refused: its row goes; the files are removed here.
        std::function<void(int64_t)> failed;
    };

    RenditionQueue(const PhotoFiles& files, Hooks hooks);
    ~RenditionQueue(); // drops what is still queued; renditions are atomic files
    RenditionQueue(const RenditionQueue&) = delete;
    RenditionQueue& operator=(const RenditionQueue&) = delete;

    // Queues a photo once per run of the server (a photo too small for any
    // rendition is not decoded again on every request).
    void enqueue(int64_t id);
    void enqueueAll(const std::vector<int64_t>& ids);

private:
    void run();
    void make(int64_t id);
    void check(int64_t id, int orientation);

    const PhotoFiles& files_;
    Hooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int64_t> queue_;
    std::set<int64_t> seen_;
    bool stopping_ = false;
    std::thread thread_; // started by the first enqueue
};

// Largest coefficient buffer a progressive (multi-scan) upload may need:
// enough for a 50-megapixel photo without chroma subsampling (300 MB).
inline constexpr int64_t kMultiScanBudgetBytes = 320LL * 1024 * 1024;

} // namespace zelvo
