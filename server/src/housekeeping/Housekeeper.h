#pragma once

#include "stand/Stand.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zelvo {

// Forgets what has run out (sessions, jobs, admin logins) and deletes the
// photos of rounds past retention, on its own thread with its own database
// connection: requests never wait for it and it never takes the stand's
// lock. A pass does work at most once a minute of the stand's clock.
class Housekeeper {
public:
    Housekeeper(Stand& stand, std::chrono::milliseconds period);
    ~Housekeeper();
    Housekeeper(const Housekeeper&) = delete;
    Housekeeper& operator=(const Housekeeper&) = delete;

    void start();
    void stop(); // waits for a running pass

    // For the test clock, whose time jumps: when a pass is due by the stand's
    // clock, runs one now and waits until it is done.
    void catchUp();

private:
    bool due(int64_t now) const;
    void loop();
    void pass(Store& store);

    Stand& stand_;
    const std::chrono::milliseconds period_;
    std::atomic<int64_t> last_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool stopping_ = false;
    bool requested_ = false;
    uint64_t started_ = 0;
    uint64_t done_ = 0;
    std::thread thread_;
};

} // namespace zelvo
