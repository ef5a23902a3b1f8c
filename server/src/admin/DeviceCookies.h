#pragma once

#include "stand/RateLimiter.h"
#include "stand/Stand.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// Device cookies against locking the staff out by guessing: a device that
// once logged in with the right PIN holds a cookie signed by the stand
// ("v1.<device>.<issued ms>.<MAC>", crypto_auth over the rest). When such a
// device logs in it has an allowance of its own and ignores the per-address
// and global limits, which a flood from many addresses exhausts for the
// devices nobody knows. A forged, altered or expired cookie counts as none.
class DeviceCookies {
public:
    static constexpr const char* kCookieName = "zelvo_admin_device";
    static constexpr const char* kHeader = "X-Admin-Device";
    static constexpr int64_t kLifetimeMs = int64_t(180) * 24 * 60 * kMinute;
    static constexpr int kFailuresPerDevice = 5; // per 15 minutes

    // The key is made on first use and kept in the stand's settings.
    explicit DeviceCookies(Stand& stand);

    std::string issue(int64_t now);
    // The device named by a genuine, unexpired cookie.
    std::optional<std::string> verify(std::string_view cookie, int64_t now);
    RateLimiter& failures() { return failures_; }

private:
    const std::array<unsigned char, 32>& key();
    std::string mac(std::string_view payload);

    Stand& stand_;
    std::mutex mutex_;
    std::optional<std::array<unsigned char, 32>> key_;
    RateLimiter failures_;
};

} // namespace zelvo
