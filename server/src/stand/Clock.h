#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zelvo {

// Wall-clock time in milliseconds. Every rule that depends on time (gallery
// windows, rate limits, selfie deadlines) reads it from here, so tests can
// move time instead of waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() = 0;
};

class SystemClock final : public Clock {
public:
    int64_t nowMs() override;
};

// For tests only (serve --test-clock-file): "now" is the integer of
// milliseconds in a file, read again on every call, so a test changes the
// server's time by rewriting the file. Until the file holds a number the
// clock reports the time it was created at.
class FileClock final : public Clock {
public:
    explicit FileClock(std::string path);
    int64_t nowMs() override;

private:
    std::string path_;
    std::mutex mutex_;
    int64_t last_;
};

} // namespace zelvo
