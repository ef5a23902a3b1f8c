#include "admin/DeviceCookies.h"

#include <sodium.h>

#include <charconv>

namespace zelvo {
namespace {

std::string hex(const unsigned char* p, std::size_t n)
{
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}

} // namespace

static_assert(crypto_auth_KEYBYTES == 32);

DeviceCookies::DeviceCookies(Stand& stand) : stand_(stand), failures_(kFailuresPerDevice, 15 * kMinute) {}

const std::array<unsigned char, 32>& DeviceCookies::key()
{
    std::lock_guard guard(mutex_);
    if (key_)
        return *key_;
    std::array<unsigned char, 32> k{};
    std::lock_guard lock(stand_.lock());
    Store& store = stand_.writer();
    const auto stored = store.setting("admin_device_key");
    std::size_t len = 0;
    if (!stored || sodium_hex2bin(k.data(), k.size(), stored->data(), stored->size(), nullptr, &len, nullptr) != 0 ||
        len != k.size()) {
        crypto_auth_keygen(k.data());
        store.setSetting("admin_device_key", hex(k.data(), k.size()));
    }
    key_ = k;
    return *key_;
}

std::string DeviceCookies::mac(std::string_view payload)
{
    unsigned char m[crypto_auth_BYTES];
    crypto_auth(m, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), key().data());
    return hex(m, sizeof m);
}

std::string DeviceCookies::issue(int64_t now)
{
    unsigned char id[16];
    randombytes_buf(id, sizeof id);
    const std::string payload = "v1." + hex(id, sizeof id) + "." + std::to_string(now);
    return payload + "." + mac(payload);
}

std::optional<std::string> DeviceCookies::verify(std::string_view cookie, int64_t now)
{
    if (cookie.size() > 200)
        return std::nullopt;
    const auto last = cookie.rfind('.');
    if (last == std::string_view::npos || cookie.substr(last + 1).size() != crypto_auth_BYTES * 2)
        return std::nullopt;
    const std::string_view payload = cookie.substr(0, last);
    unsigned char given[crypto_auth_BYTES];
    std::size_t len = 0;
    const std::string_view tag = cookie.substr(last + 1);
    if (sodium_hex2bin(given, sizeof given, tag.data(), tag.size(), nullptr, &len, nullptr) != 0 || len != sizeof given)
        return std::nullopt;
    if (crypto_auth_verify(given, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                           key().data()) != 0)
        return std::nullopt;
    // Signed by us, so the layout is ours: v1.<device>.<issued>.
    if (!payload.starts_with("v1."))
        return std::nullopt;
    const auto dot = payload.find('.', 3);
    if (dot == std::string_view::npos)
        return std::nullopt;
    int64_t issued = 0;
    const std::string_view when = payload.substr(dot + 1);
    if (std::from_chars(when.data(), when.data() + when.size(), issued).ec != std::errc() || issued > now ||
        now - issued > kLifetimeMs)
        return std::nullopt;
    return std::string(payload.substr(3, dot - 3));
}

} // namespace zelvo
