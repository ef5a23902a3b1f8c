#include "http/UrlEncoded.h"

namespace zelvo {
namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX decoded; '+' is a space only where asked, in a query or a form.
void decode(std::string_view s, bool plusIsSpace, std::string& out)
{
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && plusIsSpace) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
}

std::string decoded(std::string_view s)
{
    std::string out;
    decode(s, true, out);
    return out;
}

} // namespace

void decodePath(std::string_view in, std::string& out) { decode(in, false, out); }

bool parseUrlEncoded(std::string_view text, const std::function<bool(std::string key, std::string value)>& out)
{
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos)
            amp = text.size();
        const std::string_view pair = text.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        std::string key = decoded(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1));
        if (!out(std::move(key), std::move(value)))
            return false;
    }
    return true;
}

} // namespace zelvo
