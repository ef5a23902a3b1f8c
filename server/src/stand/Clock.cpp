#include "Clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zelvo {

int64_t SystemClock::nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

FileClock::FileClock(std::string path) : path_(std::move(path)), last_(SystemClock().nowMs()) {}

int64_t FileClock::nowMs()
{
    char buf[32] = {};
    std::lock_guard lock(mutex_);
    if (FILE* f = std::fopen(path_.c_str(), "rb")) {
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        char* end = nullptr;
        const long long v = std::strtoll(buf, &end, 10);
        if (end != buf && v > 0)
            last_ = v;
    }
    return last_;
}

} // namespace zelvo
