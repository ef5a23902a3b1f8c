#include "stand/ConsoleSessions.h"

#include <sodium.h>

namespace zelvo::console {

void addSession(Store& store, const TokenHash& hash, int64_t now)
{
    store.db()
        .query("INSERT INTO console_sessions(token_hash, created_ms, last_ms) VALUES (?, ?, ?)", hash, now, now)
        .run();
}

bool touchSession(Store& store, const TokenHash& hash, int64_t now)
{
    auto& db = store.db();
    db.query("DELETE FROM console_sessions WHERE last_ms <= ? OR created_ms <= ?", now - kConsoleIdleMs,
             now - kConsoleLongestMs)
        .run();
    auto q = db.query("SELECT token_hash FROM console_sessions WHERE token_hash = ?", hash);
    if (!q.next())
        return false;
    std::size_t len = 0;
    const unsigned char* stored = q.blob(0, len);
    if (!hashesEqual(hash, stored, len))
        return false;
    db.query("UPDATE console_sessions SET last_ms = ? WHERE token_hash = ?", now, hash).run();
    return true;
}

void dropSession(Store& store, const TokenHash& hash)
{
    store.db().query("DELETE FROM console_sessions WHERE token_hash = ?", hash).run();
}

std::string csrfFor(std::string_view sessionToken)
{
    static constexpr unsigned char kContext[] = "zelvo console csrf";
    unsigned char out[24];
    crypto_generichash(out, sizeof out, kContext, sizeof kContext - 1,
                       reinterpret_cast<const unsigned char*>(sessionToken.data()), sessionToken.size());
    char hex[sizeof out * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

bool csrfMatches(std::string_view sessionToken, std::string_view csrf)
{
    const std::string expected = csrfFor(sessionToken);
    return csrf.size() == expected.size() && sodium_memcmp(expected.data(), csrf.data(), expected.size()) == 0;
}

std::optional<int64_t> lastUpload(Store& store, int64_t deviceId)
{
    auto q = store.db().query("SELECT MAX(created_ms) FROM photos WHERE device_id = ?", deviceId);
    if (!q.next())
        return std::nullopt;
    return q.optI64(0);
}

} // namespace zelvo::console
