#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo {

// DIR/zelvo.toml. Every key is optional; the defaults suit one stand.
struct Config {
    std::string basePath = "/zelvo/";
    std::string wifiSsid;
    std::string wifiPassword;
    int selfieCountdownSeconds = 10;
    int selfieMissSeconds = 20;       // no photo this long after capture_at: missed
    int selfieSessionSeconds = 300;
    int selfieCodeMinutes = 10;
    int galleryOpenMinutes = 30;      // an archived round's gallery stays open
    int extendMinutes = 30;           // admin_extend
    int retentionDays = 14;
    int64_t uploadMaxBytes = 25 * 1024 * 1024;
    int uploadMaxMegapixels = 50;
    int uploadsPerDevicePerMinute = 30;
    int inviteHours = 72;
    int httpThreads = 4;
    int connectionTimeoutSeconds = 30;
    int perIpConnectionLimit = 64;
    std::vector<std::string> trustedProxies; // peers whose X-Real-IP is believed
    bool accessLog = true;
};

// Reads DIR/zelvo.toml when it exists. Throws std::runtime_error with a
// readable message for a malformed file or a value out of range.
Config loadConfig(const std::string& dataDir);

// The text `demo` writes: every key with its default, commented.
std::string defaultConfigText(const std::string& ssid, const std::string& password);

} // namespace zelvo
