#pragma once

// Header text as HTTP compares it: names and tokens without regard to case,
// values without the blanks around them. Internal to server/src/http.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace zelvo::detail {

inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

inline std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Accept-Encoding lists "gzip" (or the old "x-gzip") without "q=0": a
// weight of zero, written as 0, 0.0 or 0.000, refuses the coding.
inline bool acceptsGzip(std::string_view value)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto semi = item.find(';');
        const std::string_view coding = trimmed(item.substr(0, semi));
        if (!equalsIgnoringCase(coding, "gzip") && !equalsIgnoringCase(coding, "x-gzip"))
            continue;
        bool zero = false;
        for (std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
             !params.empty();) {
            const auto next = params.find(';');
            const std::string_view p = trimmed(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                const std::string_view q = trimmed(p.substr(2));
                zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (!zero)
            return true;
    }
    return false;
}

} // namespace zelvo::detail
