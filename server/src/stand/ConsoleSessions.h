#pragma once

#include "stand/Crypto.h"
#include "stand/Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// The web console's sessions, kept only as hashes of their cookies. A
// session ends after kConsoleIdleMs without a request, after
// kConsoleLongestMs in all, at logout, and with every other admin session
// when the PIN changes.
inline constexpr const char* kConsoleSessionSchema = R"sql(
    CREATE TABLE console_sessions (
        token_hash BLOB PRIMARY KEY,
        created_ms INTEGER NOT NULL,
        last_ms INTEGER NOT NULL
    );
)sql";

inline constexpr int64_t kConsoleIdleMs = 30LL * 60 * 1000;
inline constexpr int64_t kConsoleLongestMs = 12LL * 60 * 60 * 1000;

namespace console {

void addSession(Store& store, const TokenHash& hash, int64_t now);
// True for a live session, whose idle time then starts again; a session
// past its time is deleted.
bool touchSession(Store& store, const TokenHash& hash, int64_t now);
void dropSession(Store& store, const TokenHash& hash);

// The CSRF token of a session, derived from its cookie by a one-way hash:
// nothing more to store, and useless without the cookie it belongs to.
std::string csrfFor(std::string_view sessionToken);
bool csrfMatches(std::string_view sessionToken, std::string_view csrf);

// When a photographer's phone last filed a photo.
std::optional<int64_t> lastUpload(Store& store, int64_t deviceId);

} // namespace console
} // namespace zelvo
