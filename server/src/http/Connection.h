#pragma once

// One client connection, the session: its socket, strand, deadlines and
// lifetime. It hands the bytes that arrive to its RequestReader, the body
// to its UploadReceiver, the request to the router (a handler that knows no
// connection) and the answer to its ReplyWriter. Internal to server/src/http.

#include "http/HttpDetail.h"
#include "http/ReplyWriter.h"
#include "http/RequestReader.h"
#include "http/ServerState.h"
#include "http/UploadReceiver.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::detail {

class Connection;

// A deferred request between its start and its reply. It keeps its
// connection: parked, the connection has no read, write or deadline of its
// own in flight that would. Guarded by the Parked mutex; let go when the
// reply is handed over or the connection closes.
struct Waiting {
    std::shared_ptr<Connection> connection;
    bool answered = false; // a reply was taken; later ones are dropped
};

// One client connection. Everything it does runs on its strand; the guard,
// the parked replies and stop() reach it only by posting there.
class Connection final : public ConnectionGuard::Member,
                         public std::enable_shared_from_this<Connection>,
                         private RequestReader::Listener {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket)
        : srv_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), fd_(socket_.native_handle()),
          reader_(*this, server.options.headerTimeoutSeconds), receiver_(server.options),
          writer_(fd_, server.nowMs, server.options.accessLog)
    {
    }
    ~Connection() { srv_.guard.closed(*this); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void begin();
    tcp::socket::executor_type executor() { return socket_.get_executor(); }
    void cut() override
    {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    void post(Reply reply)
    {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), r = std::move(reply)]() mutable { self->delivered(std::move(r)); });
    }

private:
    enum class Phase { Reading, Busy, Writing, Lingering, Closed };

    // From the reader.
    bool started(RequestReader& reader) override;
    std::optional<Reply> headers(RequestReader& reader) override;
    std::optional<Reply> body(std::string_view data) override;
    std::optional<Reply> extensions(std::size_t size) override { return receiver_.count(size); }

    void newRequest();
    void drive();
    bool readMore();
    void onReadable(const error_code& ec);
    void awaitReadable();
    void complete();
    void defer(bool upload);
    void delivered(Reply reply);
    void answer(Reply reply, bool resumed);
    void pump(bool resumed);
    void written(bool resumed);
    void linger();
    void drain();
    void close();
    void releaseParked();

    void activity()
    {
        const auto at = SteadyClock::now() + std::chrono::seconds(srv_.options.connectionTimeoutSeconds);
        deadline_ = at;
        if (phase_ == Phase::Reading)
            deadline_ = std::min(at, reader_.headerDone() ? receiver_.deadline() : reader_.deadline());
        if (lingerEnd_ && phase_ == Phase::Lingering)
            deadline_ = std::min(deadline_, *lingerEnd_);
    }
    void armTimer();
    void onTimer(unsigned generation, const error_code& ec);

    HttpServer::Impl& srv_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const int fd_;
    Phase phase_ = Phase::Reading;

    beast::flat_buffer in_;
    bool mayRead_ = false;      // readiness seen or the last read filled its room: read before waiting
    bool awaitingRead_ = false; // an async_wait for input is pending
    bool awaitingWrite_ = false;
    RequestReader reader_;
    UploadReceiver receiver_;
    ReplyWriter writer_;

    // The request between its header and its answer.
    const Route* route_ = nullptr;
    std::optional<Reply> ready_; // decided from the headers, sent once the body is read
    std::string logName_;
    bool counted_ = false;    // holds a busy slot in the guard
    bool bodyListed_ = false; // among the guard's bodies being read
    bool closeAfter_ = false;
    std::shared_ptr<Waiting> waiting_;
    bool parked_ = false; // counted in the server's parked requests

    // Time-outs: one timer, re-armed only when the deadline moves earlier.
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    SteadyClock::time_point timerAt_;
    bool timerWaiting_ = false;
    unsigned timerGeneration_ = 0;
    std::optional<SteadyClock::time_point> lingerEnd_;
    int64_t drained_ = 0;
};

} // namespace zelvo::detail
