#pragma once

// One client connection: its parser, the request being read and the answer
// being written. Internal to server/src/http.

#include "http/HttpDetail.h"
#include "http/Multipart.h"
#include "http/ServerState.h"
#include "http/UploadSink.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <map>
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

// Beast's parser with the handling of its pieces: the connection is told
// of each as it is parsed, and keeps only what it needs.
class RequestParser final : public http::basic_parser<true> {
public:
    explicit RequestParser(Connection& c) : c_(c)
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

    Connection& c_;
    const char* first_ = nullptr;
    const char* last_ = nullptr;
};

// What the header block says, copied while Beast parses it. Cleared, not
// rebuilt, between requests, so its strings keep their room.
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

    void clear()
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
};

// Where the body of the request goes.
enum class BodyMode {
    Drop,       // none expected: read within reason and dropped
    Urlencoded, // a small form body, parsed when complete
    Multipart,  // text parts into fields; for an upload the photo part into the sink
};

// One client connection. Everything it does runs on its strand; the guard,
// the parked replies and stop() reach it only by posting there.
class Connection final : public ConnectionGuard::Member, public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket)
        : srv_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), fd_(socket_.native_handle())
    {
    }
    ~Connection()
    {
        if (fileFd_ >= 0 && !keptFile_)
            ::close(fileFd_);
        srv_.guard.closed(*this);
    }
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

    // From the parser.
    void onRequestLine(http::verb method, std::string_view target, int version, error_code& ec);
    void onField(http::field name, std::string_view nameText, std::string_view value, const RequestParser& p,
                 error_code& ec);
    void onHeader(error_code& ec);
    void onBody(std::string_view data, error_code& ec);
    void onChunkExtensions(std::string_view extensions, error_code& ec);

private:
    enum class Phase { Reading, Busy, Writing, Lingering, Closed };

    void refuse(Reply reply, error_code& ec)
    {
        early_ = std::move(reply);
        ec = asio::error::operation_aborted; // stops the parser; drive() answers
    }
    void newRequest();
    void drive();
    bool readMore();
    void onReadable(const error_code& ec);
    void awaitReadable();
    void refuseParse(const error_code& ec);
    void refuseOversizedHeader();
    bool bareLineFeed();
    void complete();
    void beginUpload(error_code& ec);
    void beginBody();
    void defer(bool upload);
    void delivered(Reply reply);
    void answer(Reply reply, bool resumed);
    void startHead(int status);
    void prepareJson(Reply& reply);
    bool prepareFile(const FileReply& f, int& status);
    void dropFile(); // done with the file being sent
    void prepareStream(const StreamReply& s);
    void endHead();
    void log(int status);
    void pump(bool resumed);
    bool nextStreamBlock();
    void written(bool resumed);
    void linger();
    void drain();
    void close();
    void releaseParked();

    void setDeadline(SteadyClock::time_point at)
    {
        deadline_ = at;
        armTimer();
    }
    void activity()
    {
        const auto at = SteadyClock::now() + std::chrono::seconds(srv_.options.connectionTimeoutSeconds);
        deadline_ = headerDone_ || phase_ != Phase::Reading ? at : std::min(at, headerDeadline_);
        // A body must keep up its minimum rate on average once its grace is
        // over: each byte buys 1/rate seconds, so a trickle runs out soon.
        if (headerDone_ && phase_ == Phase::Reading && srv_.options.bodyMinBytesPerSecond > 0)
            deadline_ = std::min(deadline_,
                                 started_ + std::chrono::seconds(srv_.options.bodyGraceSeconds) +
                                     std::chrono::milliseconds(bodyBytes_ * 1000 / srv_.options.bodyMinBytesPerSecond));
        if (lingerEnd_ && phase_ == Phase::Lingering)
            deadline_ = std::min(deadline_, *lingerEnd_);
    }
    void armTimer();
    void onTimer(unsigned generation, const error_code& ec);

    HttpServer::Impl& srv_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const int fd_;
    std::string peer_;
    bool trustedPeer_ = false;
    Phase phase_ = Phase::Reading;

    beast::flat_buffer in_;
    bool mayRead_ = false;      // readiness seen or the last read filled its room: read before waiting
    bool awaitingRead_ = false; // an async_wait for input is pending
    std::optional<RequestParser> parser_;

    // The request being read.
    Head head_;
    bool headerDone_ = false;
    std::size_t headerBytes_ = 0; // header bytes the parser has consumed
    std::size_t lfScanned_ = 0;   // of the header still buffered, looked through for a bare LF
    Request req_;
    std::string path_;
    const Route* route_ = nullptr;
    std::optional<Reply> ready_; // decided from the headers, sent once the body is read
    std::optional<Reply> early_; // refused: answered at once, the connection closes
    bool counted_ = false;       // holds a busy slot in the guard
    bool bodyListed_ = false;    // among the guard's bodies being read
    bool keepAlive_ = true;
    bool sendContinue_ = false;
    BodyMode mode_ = BodyMode::Drop;
    int64_t bodyBytes_ = 0;
    int64_t bodyCap_ = kMaxPlainBody;
    std::string formText_;
    std::map<std::string, std::string> bodyFields_;
    std::string* textPart_ = nullptr; // the text part being read
    bool photoPart_ = false;          // the photo part is being read
    bool photoSeen_ = false;
    std::unique_ptr<MultipartReader> multipart_;
    std::unique_ptr<UploadSink> sink_;
    SteadyClock::time_point started_;
    std::string logName_;
    std::shared_ptr<Waiting> waiting_;
    bool parked_ = false; // counted in the server's parked requests

    // The answer being written.
    std::string out_;               // the head, and a JSON body
    const char* pending_ = nullptr; // what is still to send: of out_, or of streamBlock_
    std::size_t pendingSize_ = 0;
    std::unique_ptr<char[]> streamBlock_; // a streamed body's block, framed in place
    std::size_t streamBlockSize_ = 0;
    int fileFd_ = -1;
    std::shared_ptr<const KeptFile> keptFile_; // fileFd_ is its descriptor, not ours to close
    int spanFd_ = -1; // a stretch of a streamed body's file, sent by sendfile; the stream owns it
    off_t spanOff_ = 0;
    off_t spanEnd_ = 0;
    off_t fileOff_ = 0;
    off_t fileEnd_ = 0;
    std::shared_ptr<StreamReply> stream_;
    uint64_t streamOff_ = 0;
    bool streamChunked_ = false;
    bool streamEnded_ = false;
    bool closeAfter_ = false;
    bool awaitingWrite_ = false;

    // Time-outs: one timer, re-armed only when the deadline moves earlier.
    SteadyClock::time_point headerDeadline_;
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    SteadyClock::time_point timerAt_;
    bool timerWaiting_ = false;
    unsigned timerGeneration_ = 0;
    std::optional<SteadyClock::time_point> lingerEnd_;
    int64_t drained_ = 0;
};

} // namespace zelvo::detail
