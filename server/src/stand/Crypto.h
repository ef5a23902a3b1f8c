#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// Secrets handed out by the server (device, admin, invite, visitor, session
// and gallery tokens) are random letters and digits; only their hashes go
// into the database, and lookups go by hash.
using TokenHash = std::array<unsigned char, 32>;

bool cryptoInit();
// 24 characters from [A-Za-z0-9]: about 143 bits.
std::string randomToken();
// Six random digits, leading zeros kept.
std::string randomCode();
TokenHash hashToken(std::string_view token);
bool hashesEqual(const TokenHash& a, const unsigned char* b, std::size_t bLen);
// Two tokens in clear, compared in constant time for tokens of one length.
bool tokensEqual(std::string_view a, std::string_view b);
// Argon2id (libsodium's interactive limits), encoded with its parameters.
std::optional<std::string> hashPin(std::string_view pin);
bool verifyPin(const std::string& encoded, std::string_view pin);
// Short content hash for ETags: BLAKE2b of kContentTagBytes, in hex.
inline constexpr std::size_t kContentTagBytes = 12;
std::string contentTag(const unsigned char* data, std::size_t size);
std::string hexOf(const unsigned char* data, std::size_t size);

} // namespace zelvo
