#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::detail {

// The threads that run upload handlers: a fixed number for the machine, so
// a burst of uploads waits in line instead of taking a thread, a stack and
// a database connection each. What waits holds only its connection and the
// body's scratch file, which the connection cap bounds already.
class UploadWorkers {
public:
    // One thread per two cores, at least 2 and at most 8: a handler spends
    // its time on an fsync and the database's write lock, not on a core.
    static std::size_t defaultCount();

    explicit UploadWorkers(std::size_t count = defaultCount());
    // Runs what is queued, then joins.
    ~UploadWorkers();
    UploadWorkers(const UploadWorkers&) = delete;
    UploadWorkers& operator=(const UploadWorkers&) = delete;

    void post(std::function<void()> task);
    std::size_t count() const { return count_; }

private:
    void run();

    std::size_t count_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_; // started by the first post
};

} // namespace zelvo::detail
