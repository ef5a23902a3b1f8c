#include "http/RequestChecks.h"

#include "http/HeaderText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelvo::detail {

// find on a std::string covers its full length, so a NUL in the middle of a key or value is seen
// too. An empty map gives false.
bool anyNul(const std::map<std::string, std::string>& fields)
{
    return std::any_of(fields.begin(), fields.end(), [](const auto& kv) {
        return kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos;
    });
}

// The first pair with exactly this name wins, and pairs without '=' are skipped. Only the first
// '=' splits, so a=1; b="x=y" asked for b gives x=y. A cookie that is there but empty gives an
// empty string, not nullopt.
std::optional<std::string> cookie(std::string_view all, std::string_view name)
{
    while (!all.empty()) {
        const auto semi = all.find(';');
        std::string_view pair = trimmed(all.substr(0, semi));
        // Move on before the pair is judged, because the continue below would otherwise loop on
        // the same pair forever.
        all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || trimmed(pair.substr(0, eq)) != name)
            continue;
        std::string_view value = trimmed(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace zelvo::detail
