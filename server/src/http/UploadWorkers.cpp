#include "http/UploadWorkers.h"

#include "log/Log.h"

#include <algorithm>
#include <exception>

namespace zelvo::detail {

std::size_t UploadWorkers::defaultCount()
{
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 2, 2, 8);
}

UploadWorkers::UploadWorkers(std::size_t count) : count_(std::max<std::size_t>(1, count)) {}

UploadWorkers::~UploadWorkers()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void UploadWorkers::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (threads_.size() < count_)
            threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
}

void UploadWorkers::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty())
                return; // stopping, and nothing left
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            log::error(log::Category::Http, log::format("upload worker: %s", e.what()));
        }
    }
}

} // namespace zelvo::detail
