#include "stand/RenditionQueue.h"
#include "log/Log.h"

#include "stand/Crypto.h"

#include <Renditions.h>
#include <Upright.h>

#include <libdeflate.h>

#include <cstdio>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

namespace zelvo {

RenditionQueue::RenditionQueue(const PhotoFiles& files, Hooks hooks) : files_(files), hooks_(std::move(hooks)) {}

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

namespace {

RenditionQueue::Hooks::Changed factsOf(const std::vector<unsigned char>& bytes)
{
    RenditionQueue::Hooks::Changed c;
    c.size = int64_t(bytes.size());
    c.etag = contentTag(bytes.data(), bytes.size());
    c.crc32 = libdeflate_crc32(0, bytes.data(), bytes.size());
    return c;
}

} // namespace

// An unchecked upload: upright, then checked by making its renditions.
void RenditionQueue::check(int64_t id, int orientation)
{
    const std::string original = files_.pathOf(id);
    std::string why;
    std::optional<Hooks::Changed> changed;
    std::vector<int> widths;
    try {
        const auto upright = renditions::makeUpright(original, orientation);
        if (!upright.ok) {
            why = upright.detail;
        } else {
            if (upright.changed)
                changed = factsOf(upright.jpeg);
            const auto result = renditions::makeRenditions(original, files_.photosDir());
            if (!result.check.ok)
                why = result.check.detail;
            for (const auto& r : result.made)
                widths.push_back(r.size.width);
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        // Logged once it is gone: whoever reads the line may rely on the file
        // and its row no longer being there.
        hooks_.failed(id);
        files_.remove(id);
        for (const auto& r : renditions::listRenditions(files_.photosDir(), std::to_string(id) + ".jpg"))
            ::unlink(r.path.c_str());
        log::warning(log::Category::Store,
                     log::format("upload of photo %lld refused after its acknowledgement: %s",
                                 static_cast<long long>(id), why.c_str()));
        return;
    }
    if (!widths.empty())
        files_.addRenditions(id, widths);
    hooks_.passed(id, changed);
    if (!hooks_.stillFiled(id))
        files_.remove(id);
}

void RenditionQueue::make(int64_t id)
{
    const std::string original = files_.pathOf(id);
    if (::access(original.c_str(), F_OK) != 0)
        return; // deleted before its turn
    if (const auto orientation = hooks_.unchecked(id))
        return check(id, *orientation);
    std::vector<int> widths;
    try {
        const auto result = renditions::makeRenditions(original, files_.photosDir());
        if (!result.check.ok)
            log::error(log::Category::Store,
                       log::format("no renditions for photo %lld: %s", static_cast<long long>(id),
                                   result.check.detail.c_str()));
        for (const auto& r : result.made)
            widths.push_back(r.size.width);
    } catch (const std::exception& e) {
        log::error(log::Category::Store,
                   log::format("renditions of photo %lld failed: %s", static_cast<long long>(id), e.what()));
        // Whatever was renamed into place before the failure is whole.
        for (const auto& r : renditions::listRenditions(files_.photosDir(), std::to_string(id) + ".jpg"))
            widths.push_back(r.width);
    }
    if (widths.empty())
        return;
    files_.addRenditions(id, widths);
    if (!hooks_.stillFiled(id))
        files_.remove(id);
}

} // namespace zelvo
