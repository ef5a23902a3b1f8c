#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "payments/service/PaymentSettings.h"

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
    // Half the cores, 2 to 8. On 16 cores with 64 polling connections, 8
    // workers brought robot_poll's p99 from 7-10 ms (4 workers) to about
    // 5 ms at the same rate; 16 fought over the store's lock and served a
    // quarter of the rate.
    int httpThreads = std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 8);
    int connectionTimeoutSeconds = 30;
    int perIpConnectionLimit = 64;
    std::vector<std::string> trustedProxies; // peers whose X-Real-IP is believed
    bool accessLog = true;
    payments::PaymentSettings payments; // [payments], read by its own parser
};

// Reads DIR/zelvo.toml when it exists. Throws std::runtime_error with a
// readable message for a malformed file or a value out of range.
Config loadConfig(const std::string& dataDir);

// The text `demo` writes: every key with its default, commented.
std::string defaultConfigText(const std::string& ssid, const std::string& password);

} // namespace zelvo
