#include "http/Connection.h"

#include "http/RequestChecks.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zelvo::detail {

void Connection::begin()
{
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    const auto remote = socket_.remote_endpoint(ec);
    std::string peer = ec ? std::string("?") : remote.address().to_string(ec);
    const auto& trusted = srv_.options.trustedProxies;
    const bool trustedPeer = std::find(trusted.begin(), trusted.end(), peer) != trusted.end();
    reader_.peer(std::move(peer), trustedPeer);
    newRequest();
    mayRead_ = true; // the request is often there with the connection
    drive();
}

void Connection::newRequest()
{
    const auto now = SteadyClock::now();
    reader_.next(now);
    receiver_.next();
    bodyListed_ = false; // the guard forgot it with requestFinished()
    route_ = nullptr;
    ready_.reset();
    logName_ = "?";
    waiting_.reset();
    closeAfter_ = false;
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
        const RequestReader::Step step = reader_.parse(in_);
        if (reader_.takeContinue()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            // On a fresh connection this always fits the socket's buffer.
            if (::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != ssize_t(kContinue.size())) {
                close();
                return;
            }
        }
        switch (step) {
        case RequestReader::Step::More:
            needMore = true;
            break;
        case RequestReader::Step::Parsed:
            break;
        case RequestReader::Step::Refused:
            closeAfter_ = true;
            answer(reader_.refusal(), false);
            break;
        case RequestReader::Step::Complete:
            complete();
            break;
        }
    }
}

// The header block is in.
bool Connection::started(RequestReader& reader)
{
    receiver_.start(reader.headersAt());
    activity();
    armTimer(); // a body's pace may end it before the header deadline did
    counted_ = true;
    return srv_.guard.requestStarted(*this, reader.request().clientIp);
}

// The header is sound: route it and say where its body goes.
std::optional<Reply> Connection::headers(RequestReader& reader)
{
    Request& req = reader.request();
    auto resolved = srv_.router.resolve(reader.path(), reader.method(), req);
    logName_ = std::move(resolved.logName);
    if (!resolved.route) {
        ready_ = std::move(resolved.reply);
    } else {
        route_ = resolved.route;
        if (route_->upload) {
            if (auto refused = receiver_.expectUpload(*route_, req, reader.contentLength(), reader.head().contentType))
                return refused;
        } else if (route_->form) {
            receiver_.expectForm(reader.head().contentType);
        }
    }
    // A body follows: while it comes, a slow one may have to make room.
    if (reader.bodyFollows()) {
        bodyListed_ = true;
        srv_.guard.bodyStarted(*this);
    }
    return std::nullopt;
}

std::optional<Reply> Connection::body(std::string_view data)
{
    auto refused = receiver_.take(data);
    ConnectionGuard::bodyProgress(*this, receiver_.bytes());
    return refused;
}

// Reads what the socket has, or arranges to be woken when it has more.
// False: nothing to parse now (waiting, or closed).
bool Connection::readMore()
{
    if (!mayRead_) {
        awaitReadable();
        return false;
    }
    const std::size_t room = reader_.headerDone() ? kBodyRead : kHeaderRead;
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
    if (auto refused = receiver_.finish(reader_.request()))
        return answer(std::move(*refused), false);
    if (route_->upload)
        return defer(true);
    if (route_->deferred)
        return defer(false);
    answer(srv_.router.run(*route_, reader_.request()), false);
}

void Connection::answer(Reply reply, bool resumed)
{
    if (phase_ == Phase::Closed)
        return;
    phase_ = Phase::Writing;
    if (!reader_.keepAlive())
        closeAfter_ = true;
    activity();
    armTimer();
    const int status = writer_.prepare(std::move(reply), reader_.head(), closeAfter_);
    const double ms = reader_.headerDone()
        ? std::chrono::duration<double, std::milli>(SteadyClock::now() - reader_.headersAt()).count()
        : 0.0;
    writer_.log(reader_.request().clientIp, logName_, status, ms);
    pump(resumed);
}

// Sends what the socket takes; waits for it to take more.
void Connection::pump(bool resumed)
{
    if (phase_ != Phase::Writing)
        return;
    std::size_t sent = 0;
    const ReplyWriter::Sent result = writer_.send(sent);
    if (sent > 0)
        activity();
    switch (result) {
    case ReplyWriter::Sent::Done:
        return written(resumed);
    case ReplyWriter::Sent::Yield:
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(true); });
        return;
    case ReplyWriter::Sent::Blocked:
        if (!awaitingWrite_) {
            awaitingWrite_ = true;
            socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
                self->awaitingWrite_ = false;
                if (ec)
                    self->close();
                else
                    self->pump(true);
            });
        }
        return;
    case ReplyWriter::Sent::Failed:
        return close();
    }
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
    const Request& req = reader_.request();
    if (!upload)
        return srv_.router.start(*route_, req, respond);
    // Filing a photo takes a synced write and may wait for another
    // program's database lock: on an upload worker, so the strand's other
    // connections (polls, photos) are served meanwhile, and a burst of
    // uploads waits for a worker instead of taking a thread each.
    // stop() waits for the run to end, so the router and what its handlers
    // use outlive it; a client answered 503 meanwhile does not count.
    srv_.uploads.post([&router = srv_.router, route = route_, req = req,
                       sink = std::shared_ptr<UploadSink>(receiver_.takeSink()), respond,
                       parked = srv_.parked]() mutable {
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
    writer_.drop();
    receiver_.drop();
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
