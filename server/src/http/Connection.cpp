#include "http/Connection.h"

#include "http/RequestChecks.h"
#include "http/UrlEncoded.h"

#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace zelvo::detail {

void RequestParser::on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                                    error_code& ec)
{
    c_.onRequestLine(method, view(target), version, ec);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  error_code& ec)
{
    c_.onField(name, view(nameText), view(value), *this, ec);
}

void RequestParser::on_header_impl(error_code& ec) { c_.onHeader(ec); }

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code& ec)
{
    c_.onBody(view(body), ec);
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec)
{
    c_.onChunkExtensions(view(extensions), ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec)
{
    c_.onBody(view(body), ec);
    return body.size();
}

void Connection::begin()
{
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    const auto remote = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : remote.address().to_string(ec);
    const auto& trusted = srv_.options.trustedProxies;
    trustedPeer_ = std::find(trusted.begin(), trusted.end(), peer_) != trusted.end();
    out_.reserve(1024);
    newRequest();
    mayRead_ = true; // the request is often there with the connection
    drive();
}

void Connection::newRequest()
{
    parser_.emplace(*this);
    head_.clear();
    headerDone_ = false;
    headerBytes_ = 0;
    lfScanned_ = 0;
    bodyListed_ = false; // the guard forgot it with requestFinished()
    req_ = Request{};
    req_.clientIp = peer_;
    route_ = nullptr;
    ready_.reset();
    early_.reset();
    keepAlive_ = true;
    sendContinue_ = false;
    mode_ = BodyMode::Drop;
    bodyBytes_ = 0;
    bodyCap_ = kMaxPlainBody;
    formText_.clear();
    bodyFields_.clear();
    textPart_ = nullptr;
    photoPart_ = false;
    photoSeen_ = false;
    multipart_.reset();
    sink_.reset();
    logName_ = "?";
    waiting_.reset();
    closeAfter_ = false;
    const auto now = SteadyClock::now();
    headerDeadline_ = now + std::chrono::seconds(srv_.options.headerTimeoutSeconds);
    phase_ = Phase::Reading;
    activity();
    armTimer();
    // An idle connection keeps little: a large upload's room goes.
    if (in_.size() == 0 && in_.capacity() > 4 * kHeaderRead)
        in_.shrink_to_fit();
}

// Parses what has arrived and acts on it, in a loop rather than by recursion
// so that pipelined requests and long bodies do not grow the stack. Returns
// when it waits for input, for a parked reply or for the socket to take more.
void Connection::drive()
{
    bool needMore = false;
    while (phase_ == Phase::Reading) {
        if (needMore || in_.size() == 0) {
            if (!readMore())
                return;
            needMore = false;
        }
        const auto data = in_.data();
        const char* first = static_cast<const char*>(data.data());
        parser_->input(first, first + data.size());
        error_code ec;
        const std::size_t n = parser_->put(asio::const_buffer(first, data.size()), ec);
        if (!headerDone_)
            headerBytes_ += n;
        in_.consume(n);
        lfScanned_ = n < lfScanned_ ? lfScanned_ - n : 0;
        if (early_) {
            closeAfter_ = true;
            Reply r = std::move(*early_);
            early_.reset();
            answer(std::move(r), false);
            continue;
        }
        if (sendContinue_) {
            sendContinue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            // On a fresh connection this always fits the socket's buffer.
            if (::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != ssize_t(kContinue.size())) {
                close();
                return;
            }
        }
        if (ec == http::error::need_more) {
            // Beast waits for CRLF, and a line ended by LF alone would be
            // waited for until the time-out.
            if (bareLineFeed()) {
                closeAfter_ = true;
                answer(fail(400, headerDone_ ? kBodyUnreadable : kBareLf), false);
                continue;
            }
            if (!headerDone_ &&
                (headerBytes_ + in_.size() > kMaxHeaderBytes || (!head_.requestLine && in_.size() > kMaxTarget + 64))) {
                refuseOversizedHeader();
                continue;
            }
            // After the headers Beast holds back only a chunk's size line or
            // the trailer until they end, with no limit of its own.
            if (headerDone_ && in_.size() > kMaxHeaderBytes) {
                closeAfter_ = true;
                answer(fail(400, kBodyUnreadable), false);
                continue;
            }
            needMore = true;
            continue;
        }
        if (ec) {
            refuseParse(ec);
            continue;
        }
        if (parser_->is_done()) {
            complete();
            continue;
        }
        needMore = in_.size() == 0;
    }
}

// A line of the header, a chunk's size line or the trailer, buffered while
// the parser waits for its CRLF, that ends in LF alone. What the parser
// holds is only such lines (a body's data is taken as it comes); each byte
// is looked at once, however slowly they trickle.
bool Connection::bareLineFeed()
{
    if (headerDone_ && !head_.transferEncodings)
        return false;
    const auto data = in_.data();
    const std::string_view held(static_cast<const char*>(data.data()), data.size());
    for (auto at = held.find('\n', lfScanned_); at != std::string_view::npos; at = held.find('\n', at + 1))
        if (at == 0 || held[at - 1] != '\r')
            return true;
    lfScanned_ = held.size();
    return false;
}

// Reads what the socket has, or arranges to be woken when it has more.
// False: nothing to parse now (waiting, or closed).
bool Connection::readMore()
{
    if (!mayRead_) {
        awaitReadable();
        return false;
    }
    const std::size_t room = headerDone_ ? kBodyRead : kHeaderRead;
    const auto buf = in_.prepare(room);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
        in_.commit(std::size_t(n));
        mayRead_ = std::size_t(n) == buf.size();
        activity();
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        mayRead_ = false;
        awaitReadable();
        return false;
    }
    close(); // the client hung up, with or without half a request
    return false;
}

void Connection::awaitReadable()
{
    if (awaitingRead_)
        return;
    awaitingRead_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        self->awaitingRead_ = false;
        self->onReadable(ec);
    });
}

void Connection::onReadable(const error_code& ec)
{
    if (phase_ == Phase::Closed)
        return;
    if (ec) {
        close();
        return;
    }
    mayRead_ = true;
    if (phase_ == Phase::Lingering)
        drain();
    else if (phase_ == Phase::Reading)
        drive();
}

// The whole request is read.
void Connection::complete()
{
    phase_ = Phase::Busy;
    if (bodyListed_) {
        bodyListed_ = false;
        srv_.guard.bodyEnded(*this);
    }
    if (ready_) {
        Reply r = std::move(*ready_);
        ready_.reset();
        return answer(std::move(r), false);
    }
    if (mode_ == BodyMode::Multipart && !multipart_->finish() && bodyBytes_ > 0)
        return answer(fail(400, kBodyUnreadable), false);
    if (mode_ == BodyMode::Urlencoded) {
        std::size_t count = 0;
        bool tooLarge = false;
        parseUrlEncoded(formText_, [&](std::string key, std::string value) {
            tooLarge = ++count > kMaxFields || value.size() > kMaxFieldBytes;
            if (!tooLarge)
                bodyFields_[std::move(key)] = std::move(value);
            return !tooLarge;
        });
        if (tooLarge)
            return answer(fail(400, kBodyUnreadable), false);
    }
    // Text parts of the body win over query fields of the same name.
    for (auto& [k, v] : bodyFields_)
        req_.fields[k] = std::move(v);
    if (anyNul(req_.fields)) {
        sink_.reset();
        return answer(fail(400, kNulField), false);
    }
    if (route_->upload) {
        sink_->close(); // the last bytes may still be on their way to the file
        if (sink_->bytes() > 0)
            req_.uploadPath = sink_->path();
        return defer(true);
    }
    if (route_->deferred)
        return defer(false);
    answer(srv_.router.run(*route_, req_), false);
}

// Parks the connection until the Respond given to the route is called, from
// any thread. The strand serves other connections meanwhile.
void Connection::defer(bool upload)
{
    auto w = std::make_shared<Waiting>();
    waiting_ = w;
    HttpServer::Parked& p = *srv_.parked;
    {
        std::lock_guard lock(p.mutex);
        if (p.stopped)
            return answer(fail(503, kShuttingDown), false);
        ++p.open; // until answered in full or closed, whatever happens
        parked_ = true;
        w->connection = shared_from_this();
        p.waiting.insert(w);
        if (upload)
            ++p.handlers;
    }
    deadline_ = SteadyClock::time_point::max(); // the route decides how long
    Respond respond = [parked = std::weak_ptr<HttpServer::Parked>(srv_.parked), w](Reply reply) {
        if (auto shared = parked.lock())
            shared->deliver(w, std::move(reply));
    };
    if (!upload)
        return srv_.router.start(*route_, req_, respond);
    // Filing a photo takes a synced write and may wait for another
    // program's database lock: on an upload worker, so the strand's other
    // connections (polls, photos) are served meanwhile, and a burst of
    // uploads waits for a worker instead of taking a thread each.
    // stop() waits for the run to end, so the router and what its handlers
    // use outlive it; a client answered 503 meanwhile does not count.
    srv_.uploads.post([&router = srv_.router, route = route_, req = req_,
                       sink = std::shared_ptr<UploadSink>(std::move(sink_)), respond, parked = srv_.parked]() mutable {
        if (req.uploadPath) {
            req.received = sink->received();
            req.uploadSize = req.received->storedBytes;
        }
        Reply reply = router.run(*route, req);
        sink.reset(); // the body's scratch file goes before the answer does
        respond(std::move(reply));
        std::lock_guard lock(parked->mutex);
        --parked->handlers;
        parked->drained.notify_all();
    });
}

void Connection::delivered(Reply reply)
{
    if (phase_ != Phase::Busy || !waiting_)
        return;
    answer(std::move(reply), true);
}

void Connection::releaseParked()
{
    if (!parked_)
        return;
    parked_ = false;
    HttpServer::Parked& p = *srv_.parked;
    std::lock_guard lock(p.mutex);
    if (waiting_) {
        p.waiting.erase(waiting_);
        waiting_->connection.reset();
    }
    --p.open;
    p.drained.notify_all();
}

// The answer is out: the next request, or the end.
void Connection::written(bool resumed)
{
    releaseParked();
    if (counted_) {
        counted_ = false;
        srv_.guard.requestFinished(*this);
    }
    if (closeAfter_)
        return linger();
    newRequest();
    if (resumed)
        drive();
}

// Closing with a request's body possibly still coming: say so with a FIN,
// then read and drop what arrives for a while, so that the client reads our
// answer instead of a reset.
void Connection::linger()
{
    phase_ = Phase::Lingering;
    ::shutdown(fd_, SHUT_WR);
    lingerEnd_ = SteadyClock::now() + kLingerAtMost;
    drained_ = 0;
    activity();
    armTimer();
    in_.clear();
    drain();
}

void Connection::drain()
{
    const int64_t most = 2 * srv_.options.uploadMaxBytes;
    for (;;) {
        thread_local char sink[64 * 1024];
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n > 0) {
            drained_ += n;
            if (drained_ > most)
                return close();
            activity();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return awaitReadable();
        return close();
    }
}

void Connection::close()
{
    if (phase_ == Phase::Closed)
        return;
    phase_ = Phase::Closed;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    dropFile();
    stream_.reset();
    streamBlock_.reset();
    streamBlockSize_ = 0;
    sink_.reset();
    multipart_.reset();
    releaseParked();
    srv_.guard.closed(*this);
}

void Connection::armTimer()
{
    if (phase_ == Phase::Closed || deadline_ == SteadyClock::time_point::max())
        return;
    if (timerWaiting_ && timerAt_ <= deadline_)
        return; // it wakes earlier and looks again
    timerAt_ = deadline_;
    timer_.expires_at(deadline_);
    timerWaiting_ = true;
    timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](const error_code& ec) {
        self->onTimer(generation, ec);
    });
}

void Connection::onTimer(unsigned generation, const error_code& ec)
{
    if (generation != timerGeneration_)
        return; // re-armed meanwhile
    timerWaiting_ = false;
    if (ec || phase_ == Phase::Closed || deadline_ == SteadyClock::time_point::max())
        return;
    if (SteadyClock::now() >= deadline_)
        return close(); // headers too slow, a stalled body or answer, or a refused one who keeps sending
    armTimer();
}

} // namespace zelvo::detail
