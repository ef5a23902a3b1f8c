#include "Config.h"

#include "printing/PrintQueue.h"

#include <toml++/toml.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zelvo {
namespace {

template <typename T>
void readInt(const toml::table& t, const char* section, const char* key, T& out, int64_t lo, int64_t hi)
{
    const auto node = section ? t[section][key] : t[key];
    if (!node)
        return;
    const auto v = node.value<int64_t>();
    if (!v || *v < lo || *v > hi) {
        std::ostringstream m;
        m << (section ? std::string(section) + "." : std::string()) << key << " must be a whole number from " << lo
          << " to " << hi;
        throw std::runtime_error(m.str());
    }
    out = static_cast<T>(*v);
}

void readString(const toml::table& t, const char* section, const char* key, std::string& out)
{
    const auto node = section ? t[section][key] : t[key];
    if (!node)
        return;
    const auto v = node.value<std::string>();
    if (!v)
        throw std::runtime_error(std::string(section ? std::string(section) + "." : "") + key + " must be a string");
    out = *v;
}

// A misspelt key would silently keep its default; refuse it instead.
void checkKnownKeys(const toml::table& t)
{
    static const std::map<std::string, std::set<std::string>> known = {
        {"wifi", {"ssid", "password"}},
        {"selfie", {"countdown_seconds", "miss_seconds", "session_seconds", "code_minutes"}},
        {"gallery", {"open_minutes", "extend_minutes", "retention_days"}},
        {"uploads", {"max_bytes", "max_megapixels", "per_device_per_minute"}},
        {"photographers", {"invite_hours"}},
        {"http",
         {"threads", "connection_timeout_seconds", "header_timeout_seconds", "max_connections",
          "per_ip_connection_limit", "trusted_proxies", "body_min_bytes_per_second", "body_grace_seconds",
          "public_origins"}},
        {"log", {"access"}},
        {"cards",
         {"enabled", "price", "test_mode", "auto_pay_seconds", "retention_days", "outbox", "printer", "font_dir"}},
        {"web", {"dir"}},
    };
    for (const auto& [key, node] : t) {
        const std::string k(key.str());
        if (k == "base_path" || k == "payments") // [payments] checks its own keys
            continue;
        const auto section = known.find(k);
        if (section == known.end() || !node.is_table())
            throw std::runtime_error("unknown setting: " + k);
        for (const auto& [subKey, subNode] : *node.as_table()) {
            (void)subNode;
            if (!section->second.count(std::string(subKey.str())))
                throw std::runtime_error("unknown setting: " + k + "." + std::string(subKey.str()));
        }
    }
}

void readBool(const toml::table& t, const char* section, const char* key, bool& out)
{
    const auto node = t[section][key];
    if (!node)
        return;
    const auto b = node.value_exact<bool>();
    if (!b)
        throw std::runtime_error(std::string(section) + "." + key + " must be true or false");
    out = *b;
}

} // namespace

std::optional<int64_t> priceCents(double euros)
{
    const double cents = euros * 100.0;
    if (!std::isfinite(cents))
        return std::nullopt;
    const auto rounded = std::llround(cents);
    if (std::fabs(cents - double(rounded)) > 1e-6 || rounded < 1 || rounded > 100000)
        return std::nullopt;
    return rounded;
}

namespace {

void readCards(const toml::table& t, CardSettings& c)
{
    readBool(t, "cards", "enabled", c.enabled);
    readBool(t, "cards", "test_mode", c.testMode);
    if (const auto n = t["cards"]["price"]; n) {
        // Euros with at most two decimals, held as cents from here on.
        const auto v = n.value<double>();
        const auto cents = v ? priceCents(*v) : std::nullopt;
        if (!cents)
            throw std::runtime_error("cards.price must be euros from 0.01 to 1000 with at most two decimals");
        c.priceCents = *cents;
    }
    readInt(t, "cards", "auto_pay_seconds", c.autoPaySeconds, 0, 3600);
    readInt(t, "cards", "retention_days", c.retentionDays, 1, 3650);
    readString(t, "cards", "outbox", c.outbox);
    readString(t, "cards", "printer", c.printer);
    readString(t, "cards", "font_dir", c.fontDir);
    if (c.autoPaySeconds > 0 && !c.testMode)
        throw std::runtime_error("cards.auto_pay_seconds needs cards.test_mode = true: it marks orders paid unseen");
    if (!c.outbox.empty() && c.outbox.front() != '/')
        throw std::runtime_error("cards.outbox must be an absolute folder");
    if (!c.printer.empty() && !printing::validPrintTarget(c.printer))
        throw std::runtime_error("cards.printer must be a CUPS queue name or an ipp:// or ipps:// address");
    if (c.fontDir.empty() || c.fontDir.front() != '/')
        throw std::runtime_error("cards.font_dir must be an absolute folder");
}

} // namespace

Config loadConfig(const std::string& dataDir)
{
    Config c;
    const std::string path = dataDir + "/zelvo.toml";
    if (!std::filesystem::exists(path))
        return c;
    toml::table t;
    try {
        t = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        std::ostringstream m;
        m << path << ": " << e.description() << " (line " << e.source().begin.line << ")";
        throw std::runtime_error(m.str());
    }
    checkKnownKeys(t);
    readString(t, nullptr, "base_path", c.basePath);
    if (c.basePath.empty() || c.basePath.front() != '/' || c.basePath.back() != '/')
        throw std::runtime_error("base_path must start and end with /");
    readString(t, "wifi", "ssid", c.wifiSsid);
    readString(t, "wifi", "password", c.wifiPassword);
    readInt(t, "selfie", "countdown_seconds", c.selfieCountdownSeconds, 1, 120);
    readInt(t, "selfie", "miss_seconds", c.selfieMissSeconds, 5, 600);
    readInt(t, "selfie", "session_seconds", c.selfieSessionSeconds, 30, 3600);
    readInt(t, "selfie", "code_minutes", c.selfieCodeMinutes, 1, 1440);
    readInt(t, "gallery", "open_minutes", c.galleryOpenMinutes, 1, 7 * 24 * 60);
    readInt(t, "gallery", "extend_minutes", c.extendMinutes, 1, 7 * 24 * 60);
    readInt(t, "gallery", "retention_days", c.retentionDays, 1, 3650);
    readInt(t, "uploads", "max_bytes", c.uploadMaxBytes, 1024, int64_t(256) * 1024 * 1024);
    readInt(t, "uploads", "max_megapixels", c.uploadMaxMegapixels, 1, 500);
    readInt(t, "uploads", "per_device_per_minute", c.uploadsPerDevicePerMinute, 1, 100000);
    readInt(t, "photographers", "invite_hours", c.inviteHours, 1, 24 * 365);
    readInt(t, "http", "threads", c.httpThreads, 1, 256);
    readInt(t, "http", "connection_timeout_seconds", c.connectionTimeoutSeconds, 1, 3600);
    readInt(t, "http", "header_timeout_seconds", c.headerTimeoutSeconds, 1, 600);
    readInt(t, "http", "max_connections", c.maxConnections, 16, 1000000);
    readInt(t, "http", "per_ip_connection_limit", c.perIpConnectionLimit, 0, 100000);
    readInt(t, "http", "body_min_bytes_per_second", c.bodyMinBytesPerSecond, 0, 1 << 30);
    readInt(t, "http", "body_grace_seconds", c.bodyGraceSeconds, 1, 3600);
    if (const auto* arr = t["http"]["trusted_proxies"].as_array()) {
        for (const auto& e : *arr) {
            const auto s = e.value<std::string>();
            if (!s)
                throw std::runtime_error("http.trusted_proxies must be a list of addresses");
            c.trustedProxies.push_back(*s);
        }
    }
    if (const auto n = t["http"]["public_origins"]; n) {
        const auto* arr = n.as_array();
        if (!arr)
            throw std::runtime_error("http.public_origins must be a list such as [\"https://stand.example.org\"]");
        for (const auto& e : *arr) {
            const auto s = e.value<std::string>();
            // What a browser sends: scheme and host, a port perhaps, no path.
            const bool origin = s && (s->rfind("http://", 0) == 0 || s->rfind("https://", 0) == 0) &&
                s->find('/', s->find("//") + 2) == std::string::npos && s->back() != ':' &&
                s->size() > s->find("//") + 2;
            if (!origin)
                throw std::runtime_error("http.public_origins: not an origin such as \"https://stand.example.org\": " +
                                         s.value_or("?"));
            c.publicOrigins.push_back(*s);
        }
    }
    readString(t, "web", "dir", c.webDir);
    if (const auto n = t["log"]["access"]; n) {
        const auto b = n.value<bool>();
        if (!b)
            throw std::runtime_error("log.access must be true or false");
        c.accessLog = *b;
    }
    readCards(t, c.cards);
    c.file = path;
    return c;
}

std::string defaultConfigText(const std::string& ssid, const std::string& password)
{
    std::ostringstream o;
    o << "# zelvo-server settings. Every key is optional; the commented lines show\n"
         "# the defaults. Uncomment a section header together with its keys.\n"
         "# base_path = \"/zelvo/\"\n\n"
         "[wifi]\n"
      << "ssid = " << toml::value<std::string>(ssid) << "\n"
      << "password = " << toml::value<std::string>(password) << "\n\n"
      << "# [selfie]\n"
         "# countdown_seconds = 10\n"
         "# miss_seconds = 20\n"
         "# code_minutes = 10\n\n"
         "# [gallery]\n"
         "# open_minutes = 30\n"
         "# extend_minutes = 30\n"
         "# retention_days = 14\n\n"
         "# [uploads]\n"
         "# max_bytes = 26214400\n"
         "# max_megapixels = 50\n"
         "# per_device_per_minute = 30\n\n"
         "# [photographers]\n"
         "# invite_hours = 72\n\n"
         "# [http]\n"
         "# threads = 8  (default: half the cores, 2 to 8)\n"
         "# connection_timeout_seconds = 30\n"
         "# header_timeout_seconds = 10\n"
         "# max_connections = 2000\n"
         "# per_ip_connection_limit = 64\n"
         "# trusted_proxies = [\"127.0.0.1\"]\n"
         "# body_min_bytes_per_second = 1024\n"
         "# body_grace_seconds = 10\n"
         "# public_origins = [\"https://stand.example.org\"]  (default: none, the console by IP address)\n\n"
         "# [log]\n"
         "# access = true\n\n"
         "# [web]\n"
         "# dir = \"/srv/gallery\"  (default: the web gallery shipped with zelvo-server)\n";
    return o.str();
}

} // namespace zelvo
