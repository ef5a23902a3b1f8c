#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {

// [cards]: postcards. Off unless a stand switches them on.
struct CardSettings {
    bool enabled = false;
    int64_t priceCents = 250;
    bool testMode = false;
    // Test mode only: an order counts as paid this long after it was placed
    // (0: never), so a demo stand reaches "sent" without a payment.
    int autoPaySeconds = 0;
    int retentionDays = 30; // after sending, address and text go
    std::string outbox;     // absolute folder the stand's printer takes PDFs from; empty: none
    std::string printer;    // CUPS queue or ipp(s):// address; empty: the PDF is the end of the road
    std::string fontDir = "/usr/local/share/glimmora/fonts";
};

// DIR/zelvo.toml. Every key is optional; the defaults suit one stand.
struct Config {
    std::string basePath = "/zelvo/";
    std::string wifiSsid;
    std::string wifiPassword;
    int selfieCountdownSeconds = 10;
    int selfieMissSeconds = 20; // no photo this long after capture_at: missed
    int selfieSessionSeconds = 300;
    int selfieCodeMinutes = 10;
    int galleryOpenMinutes = 30; // an archived round's gallery stays open
    int extendMinutes = 30;      // admin_extend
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
    // A request's headers must be in this long after the connection opened
    // or its previous answer went out, however slowly they trickle.
    int headerTimeoutSeconds = 10;
    // Well below what starves the server (about 4,000 open connections);
    // when reached, the longest-idle connection makes room.
    int maxConnections = 2000;
    // Requests in progress per client address; idle keep-alive connections
    // do not count, so visitors sharing the stand's Wi-Fi are not locked out.
    int perIpConnectionLimit = 64;
    // A request body must keep up this rate after its first grace seconds
    // (averaged from the end of its headers), or the connection is closed:
    // a body trickling in keeps no connection for long.
    int bodyMinBytesPerSecond = 1024;
    int bodyGraceSeconds = 10;
    std::vector<std::string> trustedProxies; // peers whose X-Real-IP is believed
    // Where the web console's pages are served from, as the browser names
    // it in Origin ("https://stand.example.org"). Empty: the address typed,
    // if it is an IP address or localhost (a LAN or loopback stand), since a
    // page under a name can rebind that name to the stand.
    std::vector<std::string> publicOrigins;
    bool accessLog = true;
    CardSettings cards;
    // The web gallery's folder (relative: to the data folder); empty: the
    // one shipped with the program.
    std::string webDir;
    // The file read, empty when there was none: the layers above read their
    // own sections from it (the payment services their [payments]).
    std::string file;
};

// cards.price: euros from 0.01 to 1000 with at most two decimals, as cents.
std::optional<int64_t> priceCents(double euros);

// Reads DIR/zelvo.toml when it exists. Throws std::runtime_error with a
// readable message for a malformed file or a value out of range.
Config loadConfig(const std::string& dataDir);

// The text `demo` writes: every key with its default, commented.
std::string defaultConfigText(const std::string& ssid, const std::string& password);

} // namespace zelvo
