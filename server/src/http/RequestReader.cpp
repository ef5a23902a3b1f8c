#include "http/RequestReader.h"

#include "http/RequestChecks.h"
#include "http/UrlEncoded.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelvo::detail {

void RequestParser::on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                                    error_code& ec)
{
    r_.onRequestLine(method, view(target), version, ec);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  error_code& ec)
{
    r_.onField(name, view(nameText), view(value), ec);
}

void RequestParser::on_header_impl(error_code& ec) { r_.onHeader(ec); }

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code& ec)
{
    r_.onBody(view(body), ec);
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec)
{
    r_.onChunkExtensions(view(extensions), ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec)
{
    r_.onBody(view(body), ec);
    return body.size();
}

void Head::clear()
{
    method = http::verb::unknown;
    version = 11;
    target.clear();
    requestLine = false;
    contentLengths = 0;
    transferEncodings = 0;
    transferEncoding.clear();
    host = false;
    expectContinue = false;
    cookies.clear();
    contentType.clear();
    ifNoneMatch.clear();
    hasIfNoneMatch = false;
    realIp.clear();
    hasRealIp = false;
    forwardedProto.clear();
}

void RequestReader::next(SteadyClock::time_point now)
{
    parser_.emplace(*this);
    head_.clear();
    req_ = Request{};
    req_.clientIp = peer_;
    path_.clear();
    headerDone_ = false;
    headerBytes_ = 0;
    lfScanned_ = 0;
    lineEnded_ = false;
    keepAlive_ = true;
    continueDue_ = false;
    refusal_.reset();
    headerDeadline_ = now + std::chrono::seconds(headerTimeout_);
}

RequestReader::Step RequestReader::parse(beast::flat_buffer& in)
{
    const auto data = in.data();
    const char* first = static_cast<const char*>(data.data());
    parser_->input(first, first + data.size());
    error_code ec;
    const std::size_t n = parser_->put(asio::const_buffer(first, data.size()), ec);
    if (!headerDone_)
        headerBytes_ += n;
    in.consume(n);
    lfScanned_ = n < lfScanned_ ? lfScanned_ - n : 0;
    if (refusal_)
        return Step::Refused;
    if (ec == http::error::need_more) {
        // Beast waits for CRLF, and a line ended by LF alone would be
        // waited for until the time-out.
        if (bareLineFeed(in))
            return refused(fail(400, headerDone_ ? kBodyUnreadable : kBareLf));
        if (!headerDone_ &&
            (headerBytes_ + in.size() > kMaxHeaderBytes || (!lineEnded_ && in.size() > kMaxTarget + 64)))
            return refuseOversizedHeader(in);
        // After the headers Beast holds back only a chunk's size line or
        // the trailer until they end, with no limit of its own.
        if (headerDone_ && in.size() > kMaxHeaderBytes)
            return refused(fail(400, kBodyUnreadable));
        return Step::More;
    }
    if (ec)
        return refuseParse(ec, in);
    return parser_->is_done() ? Step::Complete : Step::Parsed;
}

Method RequestReader::method() const
{
    return req_.isPost ? Method::Post : head_.method == http::verb::head ? Method::Head : Method::Get;
}

// A line of the header, a chunk's size line or the trailer, buffered while
// the parser waits for its CRLF, that ends in LF alone. What the parser
// holds is only such lines (a body's data is taken as it comes); each byte
// is looked at once, however slowly they trickle.
bool RequestReader::bareLineFeed(const beast::flat_buffer& in)
{
    if (headerDone_ && !head_.transferEncodings)
        return false;
    const auto data = in.data();
    const std::string_view held(static_cast<const char*>(data.data()), data.size());
    for (auto at = held.find('\n', lfScanned_); at != std::string_view::npos; at = held.find('\n', at + 1)) {
        if (at == 0 || held[at - 1] != '\r')
            return true;
        lineEnded_ = true;
    }
    lfScanned_ = held.size();
    return false;
}

void RequestReader::onRequestLine(http::verb method, std::string_view target, int version, error_code& ec)
{
    head_.requestLine = true;
    lineEnded_ = true;
    head_.method = method;
    head_.version = version;
    if (target.size() > kMaxTarget) {
        refuse(fail(414, kTargetTooLong), ec);
        return;
    }
    head_.target.assign(target);
}

void RequestReader::onField(http::field name, std::string_view nameText, std::string_view value, error_code& ec)
{
    const RequestParser& p = *parser_;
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

void RequestReader::onHeader(error_code& ec)
{
    // The headers are in. Refusals that leave the body unread go out at once
    // and close the connection; everything else waits until the request is
    // read, so the connection stays open for the next one.
    headerDone_ = true;
    headersAt_ = SteadyClock::now();
    keepAlive_ = parser_->keep_alive();
    if (trusted_ && head_.hasRealIp && !head_.realIp.empty() && head_.realIp.size() <= 45)
        req_.clientIp = head_.realIp;
    const bool withinLimit = l_.started(*this);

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
        req_.viaTls = head_.forwardedProto == "https" && trusted_;

    if (auto refusal = l_.headers(*this))
        return refuse(std::move(*refusal), ec);
    if (head_.expectContinue && head_.version == 11 && !parser_->is_done())
        continueDue_ = true;
}

// The request line or the header block is over our limit.
RequestReader::Step RequestReader::refuseOversizedHeader(const beast::flat_buffer& in)
{
    // Beast may have stopped on the block's limit before the line was looked at.
    const auto data = in.data();
    const std::string_view held(static_cast<const char*>(data.data()), std::min(data.size(), kMaxTarget + 64));
    const bool line = lineEnded_ || held.find('\n') != std::string_view::npos;
    return refused(line ? fail(431, kHeaderTooLarge) : fail(414, kTargetTooLong));
}

// Beast refused the request: one answer in JSON, then the connection closes.
RequestReader::Step RequestReader::refuseParse(const error_code& ec, const beast::flat_buffer& in)
{
    if (!headerDone_) {
        // Where Beast stopped: the start of what it did not consume.
        const auto data = in.data();
        const std::string_view rest(static_cast<const char*>(data.data()), data.size());
        const std::string_view line = rest.substr(0, rest.find('\n'));
        // A line ended by LF alone is refused as such however the header
        // arrived: in pieces, parse() finds it while Beast waits for more.
        const std::string_view block = rest.substr(0, rest.find("\r\n\r\n"));
        for (auto at = block.find('\n'); at != std::string_view::npos; at = block.find('\n', at + 1))
            if (at == 0 || block[at - 1] != '\r')
                return refused(fail(400, kBareLf));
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
            return refused(version ? fail(505, kVersion) : fail(400, kUnreadable));
        }
        if (ec == http::error::header_limit)
            return refuseOversizedHeader(in);
        if (ec == http::error::bad_content_length)
            return refused(fail(400,
                                head_.transferEncodings    ? kTeAndCl
                                    : head_.contentLengths ? kLengthsDiffer
                                                           : kBadLength));
        if (ec == http::error::bad_transfer_encoding)
            return refused(head_.contentLengths ? fail(400, kTeAndCl) : fail(501, kTeUnsupported));
        if (ec == http::error::bad_line_ending)
            return refused(fail(400, kBareCr));
        if (head_.requestLine && (ec == http::error::bad_value || ec == http::error::bad_field)) {
            if (line.find('\0') != std::string_view::npos)
                return refused(fail(400, kNulHeader));
            const bool control = std::any_of(line.begin(), line.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
            });
            const bool bareCr = line.find('\r') != std::string_view::npos && line.find('\r') + 1 < line.size();
            if (bareCr)
                return refused(fail(400, kBareCr));
            if (control)
                return refused(fail(400, kControlHeader));
        }
        return refused(fail(400, kUnreadable));
    }
    return refused(fail(400, kBodyUnreadable));
}

} // namespace zelvo::detail
