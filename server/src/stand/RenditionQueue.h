#pragma once

#include "stand/PhotoFiles.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zelvo {

// Makes the grid and screen renditions of photos on one background thread,
// so an upload is acknowledged before they exist. Until a photo's renditions
// are recorded, photo.php answers a width request with the original.
//
// A photo deleted while its renditions are made: the worker records them,
// then asks `stillFiled`; if the row is gone it removes them itself. A
// deletion removes the row first and the recorded renditions after, so one
// of the two always sees them.
class RenditionQueue {
public:
    RenditionQueue(const PhotoFiles& files, std::function<bool(int64_t)> stillFiled);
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

    const PhotoFiles& files_;
    std::function<bool(int64_t)> stillFiled_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int64_t> queue_;
    std::set<int64_t> seen_;
    bool stopping_ = false;
    std::thread thread_; // started by the first enqueue
};

} // namespace zelvo
