#include "http/Multipart.h"

#include "http/HeaderText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelvo {
namespace {

using detail::equalsIgnoringCase;
using detail::trimmed;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lowered(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// An unquoted parameter value: tokens, and also the separators some senders
// leave unquoted in a boundary ('/', ':', '=', '?', parentheses, comma).
bool isBareValueChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ';' && c != '"' && c != '\\';
}

// `*( ";" name "=" value )` after a media type or disposition type; value is a
// bare word or a quoted string with backslash escapes. Names come lower-case.
template <class Out>
bool parseParameters(std::string_view s, const Out& out)
{
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < s.size() && isBlank(s[i]))
            ++i;
    };
    for (;;) {
        skipBlanks();
        if (i == s.size())
            return true;
        if (s[i] != ';')
            return false;
        ++i;
        skipBlanks();
        if (i == s.size())
            return true; // a trailing ';' is harmless
        const std::size_t nameStart = i;
        while (i < s.size() && isTokenChar(s[i]))
            ++i;
        if (i == nameStart)
            return false;
        std::string name = lowered(s.substr(nameStart, i - nameStart));
        skipBlanks();
        if (i == s.size() || s[i] != '=')
            return false;
        ++i;
        skipBlanks();
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            for (;;) {
                if (i == s.size())
                    return false; // the quote is never closed
                const char c = s[i++];
                if (c == '"')
                    break;
                if (c == '\\') {
                    if (i == s.size())
                        return false;
                    value += s[i++];
                } else {
                    value += c;
                }
            }
        } else {
            const std::size_t start = i;
            while (i < s.size() && isBareValueChar(s[i]))
                ++i;
            if (i == start)
                return false;
            value = std::string(s.substr(start, i - start));
        }
        if (!out(name, std::move(value)))
            return false;
    }
}

// What a sender may put in a boundary: letters, digits, "'()+_,-./:=?" and
// spaces, though not at the end.
bool isValidBoundary(std::string_view b)
{
    if (b.empty() || b.size() > MultipartReader::kMaxBoundary || b.back() == ' ')
        return false;
    return std::all_of(b.begin(), b.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            std::strchr("'()+_,-./:=? ", c);
    });
}

} // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType)
{
    const std::size_t semi = contentType.find(';');
    if (!equalsIgnoringCase(trimmed(contentType.substr(0, semi)), "multipart/form-data") ||
        semi == std::string_view::npos)
        return std::nullopt;
    std::optional<std::string> boundary;
    const bool ok = parseParameters(contentType.substr(semi), [&](const std::string& name, std::string&& value) {
        if (name != "boundary")
            return true;
        if (boundary)
            return false; // which one would the sender mean?
        boundary = std::move(value);
        return true;
    });
    if (!ok || !boundary || !isValidBoundary(*boundary))
        return std::nullopt;
    return boundary;
}

MultipartReader::MultipartReader(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks))
{
    // As if a line ended before the body, so that a boundary at its very
    // start is found like any other.
    held_ = "\r\n";
    if (!isValidBoundary(boundary))
        fail("the boundary is empty, too long or has characters a boundary may not have");
}

bool MultipartReader::fail(std::string why)
{
    if (state_ != State::Failed) {
        state_ = State::Failed;
        error_ = std::move(why);
    }
    return false;
}

bool MultipartReader::feed(const char* data, std::size_t size)
{
    while (size > 0 && state_ != State::Failed && state_ != State::Epilogue) {
        if (held_.empty()) {
            const std::size_t used = step(data, size);
            if (state_ != State::Failed)
                held_.assign(data + used, size - used); // shorter than the delimiter
            break;
        }
        // Join what is held with the start of this piece and decide on that.
        const std::size_t taken = std::min(size, delimiter_.size());
        held_.append(data, taken);
        data += taken;
        size -= taken;
        const std::size_t used = step(held_.data(), held_.size());
        if (state_ == State::Failed)
            break;
        const std::size_t left = held_.size() - used;
        if (left <= taken) {
            // What is still open came with this call: read it from the
            // caller's buffer again, which saves copying the rest.
            data -= left;
            size += left;
            held_.clear();
        } else {
            held_.erase(0, used);
        }
    }
    return state_ != State::Failed;
}

bool MultipartReader::finish()
{
    switch (state_) {
    case State::Epilogue:
        return true;
    case State::Failed:
        return false;
    case State::Preamble:
        return fail("the body holds no boundary");
    case State::Headers:
        return fail("the body ends inside a part's headers");
    default:
        return fail("the body ends before the closing boundary");
    }
}

// Reads p[0, n) in the current state and those that follow; returns how much
// was used. Only a part's data (or the preamble) leaves a rest: the last few
// bytes that could begin a delimiter, which the next piece decides on.
std::size_t MultipartReader::step(const char* p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        switch (state_) {
        case State::Preamble:
        case State::Data: {
            const bool data = state_ == State::Data;
            const auto* hit = static_cast<const char*>(::memmem(p + i, n - i, delimiter_.data(), delimiter_.size()));
            std::size_t end = hit ? std::size_t(hit - p) : n;
            if (!hit) {
                // Hold back the shortest tail that is still a start of the
                // delimiter; only a CR can begin one.
                const std::size_t from = std::max(i, n - std::min(n, delimiter_.size() - 1));
                for (std::size_t k = from; k < n; ++k) {
                    if (p[k] == '\r' && std::memcmp(p + k, delimiter_.data(), n - k) == 0) {
                        end = k;
                        break;
                    }
                }
            }
            if (data && end > i && cb_.onData && !cb_.onData(p + i, end - i)) {
                fail("the receiver stopped at a part's data");
                return n;
            }
            if (!hit)
                return end;
            if (data && cb_.onPartEnd && !cb_.onPartEnd()) {
                fail("the receiver stopped at the end of a part");
                return n;
            }
            i = end + delimiter_.size();
            state_ = State::AfterBoundary;
            break;
        }
        case State::AfterBoundary: {
            const char c = p[i++];
            if (c == '-')
                state_ = State::CloseDash;
            else if (isBlank(c))
                state_ = State::Padding;
            else if (c == '\r')
                state_ = State::BoundaryCr;
            else {
                fail("a boundary is followed by other characters");
                return n;
            }
            break;
        }
        case State::CloseDash:
            if (p[i++] != '-') {
                fail("a boundary is followed by a single '-'");
                return n;
            }
            state_ = State::Epilogue;
            break;
        case State::Padding: {
            const char c = p[i++];
            if (c == '\r')
                state_ = State::BoundaryCr;
            else if (!isBlank(c)) {
                fail("a boundary is followed by other characters");
                return n;
            }
            break;
        }
        case State::BoundaryCr:
            if (p[i++] != '\n') {
                fail("a boundary line does not end with CRLF");
                return n;
            }
            state_ = State::Headers;
            headers_.clear();
            line_.clear();
            headerBytes_ = 0;
            break;
        case State::Headers:
            i += headerBytes(p + i, n - i);
            break;
        case State::Epilogue:
            return n;
        case State::Failed:
            return n;
        }
        if (state_ == State::Failed)
            return n;
    }
    return i;
}

// Takes header lines up to and including the blank line that ends the block.
std::size_t MultipartReader::headerBytes(const char* p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        const auto* lf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
        const std::size_t end = lf ? std::size_t(lf - p) + 1 : n;
        if (headerBytes_ + (end - i) > kMaxHeaderBytes) {
            fail("a part's headers are longer than 8 KiB");
            return n;
        }
        headerBytes_ += end - i;
        line_.append(p + i, end - i);
        i = end;
        if (!lf)
            break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
            fail("a part's header line does not end with CRLF");
            return n;
        }
        line_.resize(line_.size() - 2);
        if (line_.empty()) {
            if (!beginPart())
                return n;
            return i;
        }
        if (!headerLine(line_))
            return n;
        line_.clear();
    }
    return i;
}

bool MultipartReader::headerLine(std::string_view line)
{
    if (std::any_of(line.begin(), line.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\t') || u == 0x7f;
        }))
        return fail("a part's header holds a control character");
    if (isBlank(line.front())) { // a folded line continues the header before it
        if (headers_.empty())
            return fail("a part's headers begin with a continuation line");
        headers_.back().second += ' ';
        headers_.back().second += trimmed(line);
        return true;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
        return fail("a part's header line is not \"Name: value\" (is the blank line after the headers missing?)");
    headers_.emplace_back(lowered(name), std::string(trimmed(line.substr(colon + 1))));
    return true;
}

bool MultipartReader::beginPart()
{
    const std::string* disposition = nullptr;
    const std::string* type = nullptr;
    for (const auto& [name, value] : headers_) {
        const std::string** slot = name == "content-disposition" ? &disposition
            : name == "content-type"                             ? &type
                                                                 : nullptr;
        if (!slot)
            continue;
        if (*slot)
            return fail("a part names " + name + " twice");
        *slot = &value;
    }
    if (!disposition)
        return fail("a part has no Content-Disposition");
    const std::string_view d = *disposition;
    const std::size_t semi = d.find(';');
    if (!equalsIgnoringCase(trimmed(d.substr(0, semi)), "form-data"))
        return fail("a part's Content-Disposition is not form-data");
    Part part;
    bool named = false;
    bool twice = false;
    const bool ok = semi != std::string_view::npos &&
        parseParameters(d.substr(semi), [&](const std::string& key, std::string&& value) {
                        if (key == "name") {
                            twice = twice || named;
                            named = true;
                            part.name = std::move(value);
                        } else if (key == "filename") {
                            twice = twice || part.filename.has_value();
                            part.filename = std::move(value);
                        }
                        return !twice;
                    });
    if (twice)
        return fail("a part's Content-Disposition names a parameter twice");
    if (!ok)
        return fail("a part's Content-Disposition cannot be read");
    if (!named)
        return fail("a part has no name");
    if (type)
        part.contentType = *type;
    if (++parts_ > kMaxParts)
        return fail("the body has more than 64 parts");
    if (cb_.onPart && !cb_.onPart(part))
        return fail("the receiver stopped at a part's headers");
    state_ = State::Data;
    return true;
}

} // namespace zelvo
