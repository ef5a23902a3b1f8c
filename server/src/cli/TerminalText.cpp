#include "cli/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace zelvo {
namespace {

bool needsEscape(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
        (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
std::size_t decode(const std::string& s, std::size_t i, uint32_t& cp)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    uint32_t min = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string terminalSafe(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    char esc[16];
    for (std::size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const std::size_t n = decode(s, i, cp);
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(static_cast<unsigned char>(s[i])));
            out += esc;
            ++i;
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (needsEscape(cp)) {
            std::snprintf(esc, sizeof esc, "\\u{%04X}", unsigned(cp));
            out += esc;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

} // namespace zelvo
