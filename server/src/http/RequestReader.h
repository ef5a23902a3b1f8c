#pragma once

// Reads one request after another out of a connection's bytes: Beast's
// parser, the strict framing a proxy in front needs, keep-alive and the
// header's deadline. It knows no socket: the session hands it what arrived,
// so a test can feed it from a buffer. Internal to server/src/http.

#include "http/HttpDetail.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::detail {

class RequestReader;

// Beast's parser with the handling of its pieces: the reader is told of
// each as it is parsed, and keeps only what it needs.
class RequestParser final : public http::basic_parser<true> {
public:
    explicit RequestParser(RequestReader& r) : r_(r)
    {
        header_limit(kMaxHeaderBytes);
        // Our limits are per route and enforced as the body arrives; Beast's
        // default would refuse a photo.
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
    }
    // The bytes handed to put(), to tell a folded field value (copied by
    // Beast) from one in place.
    void input(const char* first, const char* last)
    {
        first_ = first;
        last_ = last;
    }
    bool inInput(const char* p) const { return p >= first_ && p <= last_; }

private:
    void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    RequestReader& r_;
    const char* first_ = nullptr;
    const char* last_ = nullptr;
};

// What the header block says beyond the Request, copied while Beast parses
// it. Cleared, not rebuilt, between requests, so its strings keep their room.
struct Head {
    http::verb method = http::verb::unknown;
    int version = 11;
    std::string target;
    bool requestLine = false;
    int contentLengths = 0;
    int transferEncodings = 0;
    std::string transferEncoding;
    bool host = false;
    bool expectContinue = false;
    std::string cookies;
    std::string contentType;
    std::string ifNoneMatch;
    bool hasIfNoneMatch = false;
    std::string realIp;
    bool hasRealIp = false;
    std::string forwardedProto;

    void clear();
};

class RequestReader {
public:
    // Whoever routes the request and takes its body. A reply returned
    // refuses the request: it is answered at once and the connection closes.
    class Listener {
    public:
        // The header block is in: the request counts against its address
        // from now until its answer. False: the address is over its limit.
        virtual bool started(RequestReader& reader) = 0;
        // The header is sound and request() filled from it.
        virtual std::optional<Reply> headers(RequestReader& reader) = 0;
        virtual std::optional<Reply> body(std::string_view data) = 0;
        // A chunk's extensions: bytes that count towards the body's cap.
        virtual std::optional<Reply> extensions(std::size_t size) = 0;

    protected:
        Listener() = default;
        ~Listener() = default;
        Listener(const Listener&) = default;
        Listener& operator=(const Listener&) = default;
    };

    enum class Step {
        More,     // the parser waits for more bytes
        Parsed,   // it took what there was; more may be buffered
        Refused,  // answer refusal(), then close
        Complete, // request() is read in full
    };

    RequestReader(Listener& listener, int headerTimeoutSeconds) : l_(listener), headerTimeout_(headerTimeoutSeconds) {}
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Who is at the other end; a trusted proxy's X-Real-IP names the client.
    void peer(std::string ip, bool trusted)
    {
        peer_ = std::move(ip);
        trusted_ = trusted;
    }
    // Ready for the next request, whose header must be in by now + the
    // header time-out.
    void next(SteadyClock::time_point now);
    // Parses what `in` holds and consumes what the parser took.
    Step parse(beast::flat_buffer& in);
    // True once when the client waits for "100 Continue" before its body.
    bool takeContinue()
    {
        const bool due = continueDue_;
        continueDue_ = false;
        return due;
    }
    Reply refusal() { return std::move(*refusal_); }

    bool headerDone() const { return headerDone_; }
    SteadyClock::time_point headersAt() const { return headersAt_; }
    // Until the header block is in; afterwards none of the reader's own.
    SteadyClock::time_point deadline() const { return headerDone_ ? SteadyClock::time_point::max() : headerDeadline_; }
    bool keepAlive() const { return keepAlive_; }
    const Head& head() const { return head_; }
    Request& request() { return req_; }
    const std::string& path() const { return path_; }
    Method method() const;
    std::optional<std::uint64_t> contentLength() const
    {
        const auto length = parser_->content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }
    // A body follows the header (a slow one may have to make room).
    bool bodyFollows() const
    {
        return !parser_->is_done() && (head_.transferEncodings || parser_->content_length().value_or(0) > 0);
    }

private:
    friend class RequestParser;

    void onRequestLine(http::verb method, std::string_view target, int version, error_code& ec);
    void onField(http::field name, std::string_view nameText, std::string_view value, error_code& ec);
    void onHeader(error_code& ec);
    void onBody(std::string_view data, error_code& ec)
    {
        if (auto r = l_.body(data))
            refuse(std::move(*r), ec);
    }
    void onChunkExtensions(std::string_view extensions, error_code& ec)
    {
        if (auto r = l_.extensions(extensions.size()))
            refuse(std::move(*r), ec);
    }
    // From the parser's callbacks: stops the parser, parse() says Refused.
    void refuse(Reply reply, error_code& ec)
    {
        refusal_ = std::move(reply);
        continueDue_ = false; // the client hears the refusal instead
        ec = asio::error::operation_aborted;
    }
    Step refused(Reply reply)
    {
        refusal_ = std::move(reply);
        return Step::Refused;
    }
    Step refuseParse(const error_code& ec, const beast::flat_buffer& in);
    Step refuseOversizedHeader(const beast::flat_buffer& in);
    bool bareLineFeed(const beast::flat_buffer& in);

    Listener& l_;
    const int headerTimeout_;
    std::string peer_;
    bool trusted_ = false;
    std::optional<RequestParser> parser_;
    Head head_;
    Request req_;
    std::string path_;
    bool headerDone_ = false;
    std::size_t headerBytes_ = 0; // header bytes the parser has consumed
    std::size_t lfScanned_ = 0;   // of the header still buffered, looked through for a bare LF
    // The request line is in. Beast parses it only once the whole header
    // block is, unless the first bytes it was given held the line: a long
    // block is not a long target.
    bool lineEnded_ = false;
    bool keepAlive_ = true;
    bool continueDue_ = false;
    std::optional<Reply> refusal_;
    SteadyClock::time_point headerDeadline_;
    SteadyClock::time_point headersAt_;
};

} // namespace zelvo::detail
