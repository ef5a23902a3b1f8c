#include "stand/RenditionQueue.h"
#include "log/Log.h"

#include <Renditions.h>

#include <cstdio>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

namespace zelvo {

RenditionQueue::RenditionQueue(const PhotoFiles& files, std::function<bool(int64_t)> stillFiled)
    : files_(files), stillFiled_(std::move(stillFiled))
{
}

RenditionQueue::~RenditionQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RenditionQueue::enqueue(int64_t id) { enqueueAll({id}); }

void RenditionQueue::enqueueAll(const std::vector<int64_t>& ids)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        for (int64_t id : ids)
            if (seen_.insert(id).second)
                queue_.push_back(id);
        if (!thread_.joinable() && !queue_.empty())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void RenditionQueue::run()
{
    // Renditions can wait; uploads and photo requests cannot.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    for (;;) {
        int64_t id = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            id = queue_.front();
            queue_.pop_front();
        }
        make(id);
    }
}

void RenditionQueue::make(int64_t id)
{
    const std::string original = files_.pathOf(id);
    std::vector<int> widths;
    try {
        if (::access(original.c_str(), F_OK) != 0)
            return; // deleted before its turn
        const auto result = renditions::makeRenditions(original, files_.photosDir());
        if (!result.check.ok)
            log::error(log::Category::Store, log::format("no renditions for photo %lld: %s", static_cast<long long>(id),
                         result.check.detail.c_str()));
        for (const auto& r : result.made)
            widths.push_back(r.size.width);
    } catch (const std::exception& e) {
        log::error(log::Category::Store, log::format("renditions of photo %lld failed: %s", static_cast<long long>(id),
                     e.what()));
        // Whatever was renamed into place before the failure is whole.
        for (const auto& r : renditions::listRenditions(files_.photosDir(), std::to_string(id) + ".jpg"))
            widths.push_back(r.width);
    }
    if (widths.empty())
        return;
    files_.addRenditions(id, widths);
    if (!stillFiled_(id))
        files_.remove(id);
}

} // namespace zelvo
