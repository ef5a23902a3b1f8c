#include "area/Replies.h"

#include <algorithm>

namespace zelvo {

using json = nlohmann::json;

Reply missing(const char* field) { return fail(400, std::string("Das Feld „") + field + "“ fehlt."); }

Reply invalid(const char* field)
{
    return fail(400, std::string("Das Feld „") + field + "“ hat kein gültiges Format.");
}

Reply ok(json body)
{
    Reply r;
    body["ok"] = true;
    r.body = std::move(body);
    return r;
}

std::optional<int64_t> parseId(const std::string* s)
{
    if (!s || s->empty() || s->size() > 18)
        return std::nullopt;
    int64_t v = 0;
    for (char c : *s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

IdField idField(const Request& r, const char* name)
{
    const std::string* text = r.field(name);
    if (!text)
        return {0, missing(name)};
    const auto id = parseId(text);
    if (!id)
        return {0, invalid(name)};
    return {*id, std::nullopt};
}

std::optional<double> parseDecimal(std::string_view s, std::size_t maxInt, std::size_t maxFrac)
{
    const auto dot = s.find('.');
    const std::string_view ip = s.substr(0, dot);
    const std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (ip.empty() || ip.size() > maxInt || fp.size() > maxFrac || (dot != std::string_view::npos && fp.empty()))
        return std::nullopt;
    double v = 0;
    for (char c : ip) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    double scale = 0.1;
    for (char c : fp) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v += (c - '0') * scale;
        scale /= 10;
    }
    return v;
}

std::size_t codePoints(const std::string& s)
{
    return std::size_t(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trimBlanks(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

json photoList(const std::vector<int64_t>& ids)
{
    json a = json::array();
    for (int64_t id : ids)
        a.push_back(json{{"id", id}});
    return a;
}

std::string galleryPath(const std::optional<Round>& round)
{
    return "#/g/" + (round ? round->galleryToken : std::string());
}

bool isSixDigits(const std::string& s)
{
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace zelvo
