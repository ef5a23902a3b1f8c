#include "http/RequestChecks.h"

#include "http/Connection.h"
#include "http/UrlEncoded.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelvo::detail {

bool anyNul(const std::map<std::string, std::string>& fields)
{
    return std::any_of(fields.begin(), fields.end(), [](const auto& kv) {
        return kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos;
    });
}

std::optional<std::string> cookie(std::string_view all, std::string_view name)
{
    while (!all.empty()) {
        const auto semi = all.find(';');
        std::string_view pair = trimmed(all.substr(0, semi));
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

void Connection::onRequestLine(http::verb method, std::string_view target, int version, error_code& ec)
{
    head_.requestLine = true;
    head_.method = method;
    head_.version = version;
    if (target.size() > kMaxTarget) {
        refuse(fail(414, kTargetTooLong), ec);
        return;
    }
    head_.target.assign(target);
}

void Connection::onField(http::field name, std::string_view nameText, std::string_view value, const RequestParser& p,
                         error_code& ec)
{
    // An obsolete line fold: Beast joins the lines into a copy, or, when the
    // first line is empty, the value starts on the next one.
    const char* nameEnd = nameText.data() + nameText.size();
    if (!value.empty() &&
        (!p.inInput(value.data()) || std::memchr(nameEnd, '\n', std::size_t(value.data() - nameEnd)))) {
        refuse(fail(400, kFolded), ec);
        return;
    }
    switch (name) {
    case http::field::content_length:
        // Beast takes lists of equal lengths; we take a plain number only.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            refuse(fail(400, kBadLength), ec);
            return;
        }
        ++head_.contentLengths;
        return;
    case http::field::transfer_encoding:
        ++head_.transferEncodings;
        head_.transferEncoding.assign(value);
        return;
    case http::field::host:
        // Two could name two sites, and a proxy in front may pick the other.
        if (head_.host) {
            refuse(fail(400, kTwoHosts), ec);
            return;
        }
        head_.host = true;
        req_.host = std::string(value);
        return;
    case http::field::expect:
        head_.expectContinue = equalsIgnoringCase(trimmed(value), "100-continue");
        return;
    case http::field::cookie:
        if (!head_.cookies.empty())
            head_.cookies.append("; ");
        head_.cookies.append(value);
        return;
    case http::field::content_type:
        if (head_.contentType.empty())
            head_.contentType.assign(value);
        return;
    case http::field::if_none_match:
        if (!head_.hasIfNoneMatch) {
            head_.hasIfNoneMatch = true;
            head_.ifNoneMatch.assign(value);
        }
        return;
    case http::field::accept_encoding:
        if (acceptsGzip(value))
            req_.acceptsGzip = true;
        return;
    case http::field::origin:
        if (!req_.origin)
            req_.origin = std::string(value);
        return;
    default:
        break;
    }
    if (nameText.empty() || (nameText[0] != 'x' && nameText[0] != 'X'))
        return;
    // The first of a repeated header counts, as it always did.
    const auto take = [&](std::optional<std::string>& into) {
        if (!into)
            into = std::string(value);
    };
    if (equalsIgnoringCase(nameText, "X-Device-Token"))
        take(req_.deviceToken);
    else if (equalsIgnoringCase(nameText, "X-Admin-Token"))
        take(req_.adminToken);
    else if (equalsIgnoringCase(nameText, "X-Admin-Device"))
        take(req_.adminDevice);
    else if (equalsIgnoringCase(nameText, "X-CSRF-Token"))
        take(req_.csrfToken);
    else if (equalsIgnoringCase(nameText, "X-Real-IP")) {
        if (!head_.hasRealIp) {
            head_.hasRealIp = true;
            head_.realIp.assign(value);
        }
    } else if (equalsIgnoringCase(nameText, "X-Forwarded-Proto")) {
        if (head_.forwardedProto.empty())
            head_.forwardedProto.assign(value);
    }
}

void Connection::onHeader(error_code& ec)
{
    // The headers are in. Refusals that leave the body unread go out at once
    // and close the connection; everything else waits until the request is
    // read, so the connection stays open for the next one.
    headerDone_ = true;
    started_ = SteadyClock::now();
    activity();
    armTimer(); // a body's pace may end it before the header deadline did
    keepAlive_ = parser_->keep_alive();
    if (trustedPeer_ && head_.hasRealIp && !head_.realIp.empty() && head_.realIp.size() <= 45)
        req_.clientIp = head_.realIp;
    counted_ = true;
    const bool withinLimit = srv_.guard.requestStarted(*this, req_.clientIp);

    // Framing a proxy in front could read differently, a method no action takes.
    if (head_.version == 11 && !head_.host)
        return refuse(fail(400, kNoHost), ec);
    if (head_.transferEncodings && head_.contentLengths)
        return refuse(fail(400, kTeAndCl), ec);
    if (head_.transferEncodings > 1 ||
        (head_.transferEncodings && !equalsIgnoringCase(trimmed(head_.transferEncoding), "chunked")))
        return refuse(fail(501, kTeUnsupported), ec);
    const http::verb m = head_.method;
    if (m != http::verb::get && m != http::verb::head && m != http::verb::post)
        return refuse(fail(405, kMethod), ec);
    if (!withinLimit)
        return refuse(fail(429, kBusy), ec);

    const std::string_view target = head_.target;
    const auto q = target.find('?');
    // One pointer captured: the callback fits std::function without an
    // allocation for every request.
    struct Query {
        std::map<std::string, std::string>& fields;
        std::size_t count = 0;
        bool nul = false;
    } query{req_.fields};
    if (q != std::string_view::npos)
        parseUrlEncoded(target.substr(q + 1), [&query](std::string key, std::string value) {
            if (++query.count > kMaxFields)
                return false;
            // A NUL would cut the text wherever it is stored or shown later.
            query.nul = query.nul || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos;
            query.fields.emplace(std::move(key), std::move(value));
            return true;
        });
    if (query.count > kMaxFields)
        return refuse(fail(400, kTooManyFields), ec);
    if (query.nul)
        return refuse(fail(400, kNulField), ec);
    decodePath(target.substr(0, q), path_);

    req_.isPost = m == http::verb::post;
    if (!req_.adminDevice)
        req_.adminDevice = cookie(head_.cookies, "zelvo_admin_device");
    req_.consoleSession = cookie(head_.cookies, "zelvo_console");
    if (!head_.forwardedProto.empty())
        req_.viaTls = head_.forwardedProto == "https" && trustedPeer_;

    const Method method = req_.isPost ? Method::Post : m == http::verb::head ? Method::Head : Method::Get;
    auto resolved = srv_.router.resolve(path_, method, req_);
    logName_ = std::move(resolved.logName);
    if (!resolved.route) {
        ready_ = std::move(resolved.reply);
    } else {
        route_ = resolved.route;
        if (route_->upload) {
            beginUpload(ec);
            if (ec)
                return;
        } else if (route_->form) {
            beginBody();
        }
    }
    if (head_.expectContinue && head_.version == 11 && !parser_->is_done())
        sendContinue_ = true;
    // A body follows: while it comes, a slow one may have to make room.
    if (!parser_->is_done() && (head_.transferEncodings || parser_->content_length().value_or(0) > 0)) {
        bodyListed_ = true;
        srv_.guard.bodyStarted(*this);
    }
}

// The request line or the header block is over our limit.
void Connection::refuseOversizedHeader()
{
    closeAfter_ = true;
    answer(head_.requestLine ? fail(431, kHeaderTooLarge) : fail(414, kTargetTooLong), false);
}

// Beast refused the request: one answer in JSON, then the connection closes.
void Connection::refuseParse(const error_code& ec)
{
    closeAfter_ = true;
    if (!headerDone_) {
        // Where Beast stopped: the start of what it did not consume.
        const auto data = in_.data();
        const std::string_view rest(static_cast<const char*>(data.data()), data.size());
        const std::string_view line = rest.substr(0, rest.find('\n'));
        if (ec == http::error::bad_version) {
            // "HTTP/x.y" that is not 1.0 or 1.1 is a version we do not speak;
            // anything else there is not HTTP: a line that does not end in
            // CRLF, or a space inside the target, which makes three parts
            // of method, target and version.
            const auto crlf = line.find('\r');
            const std::string_view start = line.substr(0, crlf);
            const bool wellFormed = crlf != std::string_view::npos && crlf + 1 == line.size() &&
                line.size() < rest.size() && std::count(start.begin(), start.end(), ' ') == 2;
            const bool version = wellFormed && start.size() >= 9 && start.substr(start.size() - 9, 6) == " HTTP/" &&
                std::isdigit(static_cast<unsigned char>(start[start.size() - 3])) && start[start.size() - 2] == '.' &&
                std::isdigit(static_cast<unsigned char>(start[start.size() - 1]));
            return answer(version ? fail(505, kVersion) : fail(400, kUnreadable), false);
        }
        if (ec == http::error::header_limit)
            return refuseOversizedHeader();
        if (ec == http::error::bad_content_length)
            return answer(fail(400,
                               head_.transferEncodings    ? kTeAndCl
                                   : head_.contentLengths ? kLengthsDiffer
                                                          : kBadLength),
                          false);
        if (ec == http::error::bad_transfer_encoding)
            return answer(head_.contentLengths ? fail(400, kTeAndCl) : fail(501, kTeUnsupported), false);
        if (ec == http::error::bad_line_ending)
            return answer(fail(400, kBareCr), false);
        if (head_.requestLine && (ec == http::error::bad_value || ec == http::error::bad_field)) {
            if (line.find('\0') != std::string_view::npos)
                return answer(fail(400, kNulHeader), false);
            const bool control = std::any_of(line.begin(), line.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
            });
            const bool bareCr = line.find('\r') != std::string_view::npos && line.find('\r') + 1 < line.size();
            if (bareCr)
                return answer(fail(400, kBareCr), false);
            if (control)
                return answer(fail(400, kControlHeader), false);
        }
        return answer(fail(400, kUnreadable), false);
    }
    answer(fail(400, kBodyUnreadable), false);
}

} // namespace zelvo::detail
