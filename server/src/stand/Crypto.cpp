#include "Crypto.h"

#include <sodium.h>

#include <cstdio>

namespace zelvo {

bool cryptoInit() { return sodium_init() >= 0; }

std::string randomToken()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string t(24, '0');
    for (char& c : t)
        c = alphabet[randombytes_uniform(62)];
    return t;
}

std::string randomCode()
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
    return buf;
}

TokenHash hashToken(std::string_view token)
{
    TokenHash h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                       0);
    return h;
}

bool hashesEqual(const TokenHash& a, const unsigned char* b, std::size_t bLen)
{
    return b && bLen == a.size() && sodium_memcmp(a.data(), b, a.size()) == 0;
}

bool tokensEqual(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::optional<std::string> hashPin(std::string_view pin)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, pin.data(), pin.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    return std::string(out);
}

bool verifyPin(const std::string& encoded, std::string_view pin)
{
    return crypto_pwhash_str_verify(encoded.c_str(), pin.data(), pin.size()) == 0;
}

std::string contentTag(const unsigned char* data, std::size_t size)
{
    unsigned char h[kContentTagBytes];
    crypto_generichash(h, sizeof h, data, size, nullptr, 0);
    return hexOf(h, sizeof h);
}

std::string hexOf(const unsigned char* data, std::size_t size)
{
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

} // namespace zelvo
