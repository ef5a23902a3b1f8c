#include "http/HttpServer.h"

#include "http/ConnectionGuard.h"
#include "http/Multipart.h"
#include "http/UrlEncoded.h"
#include "upload/UploadSink.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace zelvo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxFields = 32;
constexpr std::size_t kMaxFieldBytes = 8 * 1024;
constexpr int64_t kMultipartSlack = 64 * 1024; // boundaries and text parts around the photo
constexpr int64_t kMaxPlainBody = 64 * 1024;    // a body where none is expected is read and dropped
// What libmicrohttpd let through before us, so no client that worked is
// refused now; the request target alone is kept to half of it, which still
// holds a postcard's greeting of emoji, percent-encoded.
constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
constexpr std::size_t kMaxTarget = 16 * 1024;
constexpr std::size_t kHeaderRead = 4 * 1024; // most requests are one small read
constexpr std::size_t kBodyRead = 64 * 1024;
// A refused request's remaining body is read and dropped for a while, so
// the client sees the answer instead of a reset; someone who keeps sending
// is cut off.
constexpr auto kLingerAtMost = std::chrono::seconds(10);
// One connection does not keep its worker thread for longer than this many
// bytes of a reply in a row while the socket takes them.
constexpr std::size_t kWriteSlice = 4 * 1024 * 1024;

constexpr const char* kNulField = "Ein Feld der Anfrage enthält ein Nullzeichen.";
constexpr const char* kNulHeader = "Ein Kopffeld der Anfrage enthält ein Nullzeichen.";
constexpr const char* kControlHeader = "Ein Kopffeld der Anfrage enthält ein Steuerzeichen.";
constexpr const char* kFolded = "Ein Kopffeld der Anfrage ist über mehrere Zeilen umbrochen.";
constexpr const char* kBareCr = "Ein Zeilenende der Anfrage ist ungültig.";
constexpr const char* kUnreadable = "Die Anfrage ist nicht lesbar.";
constexpr const char* kHeaderTooLarge = "Die Kopfzeilen der Anfrage sind zu groß.";
constexpr const char* kTargetTooLong = "Die Adresse der Anfrage ist zu lang.";
constexpr const char* kVersion = "Diese HTTP-Version wird nicht unterstützt.";
constexpr const char* kNoHost = "Der Anfrage fehlt das Kopffeld „Host“.";
constexpr const char* kTeAndCl = "Die Anfrage nennt zugleich Transfer-Encoding und Content-Length.";
constexpr const char* kLengthsDiffer = "Die Anfrage nennt verschiedene Längen.";
constexpr const char* kTeUnsupported = "Diese Übertragungskodierung wird nicht unterstützt.";
constexpr const char* kBadLength = "Die Länge der Anfrage ist ungültig.";
constexpr const char* kMethod = "Diese Methode wird nicht unterstützt.";
constexpr const char* kBusy = "Zu viele gleichzeitige Anfragen von dieser Adresse – bitte kurz warten.";
constexpr const char* kTooManyFields = "Zu viele Felder in der Anfrage.";
constexpr const char* kPhotoTooLarge = "Das Foto ist zu groß.";
constexpr const char* kBodyTooLarge = "Die Anfrage ist zu groß.";
constexpr const char* kBodyUnreadable = "Der Inhalt der Anfrage ist nicht lesbar.";
constexpr const char* kNotMultipart = "Erwartet wird ein Foto als multipart/form-data.";
constexpr const char* kInternal = "Interner Fehler – bitte später erneut versuchen.";
constexpr const char* kShuttingDown = "Der Stand fährt gerade herunter.";
constexpr const char* kPhotoMissing = "Foto nicht gefunden.";

Reply fail(int status, const char* message) { return errorReply(status, message); }

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool anyNul(const std::map<std::string, std::string>& fields)
{
    return std::any_of(fields.begin(), fields.end(), [](const auto& kv) {
        return kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos;
    });
}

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

// The path as the router sees it: %XX decoded ('+' stays, it is a space
// only in a query), as libmicrohttpd handed it over.
void decodePath(std::string_view in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            out.push_back(char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
}

// "Sat, 19 Dec 2026 00:20:09 GMT", formatted once a second per thread and
// without the locale.
std::string_view httpDate()
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cachedAt = 0;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm t{};
        ::gmtime_r(&now, &t);
        const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                                    t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        length = n > 0 ? std::min(std::size_t(n), sizeof text - 1) : 0;
        cachedAt = now;
    }
    return {text, length};
}

void appendNumber(std::string& out, uint64_t n)
{
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

// A header of ours; one whose value could split the answer is left out.
void appendHeader(std::string& out, std::string_view name, std::string_view value)
{
    if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
        return;
    out.append(name).append(": ").append(value).append("\r\n");
}

void appendStatusLine(std::string& out, int status)
{
    out.append("HTTP/1.1 ");
    appendNumber(out, uint64_t(status));
    out.push_back(' ');
    out.append(view(http::obsolete_reason(http::int_to_status(unsigned(status)))));
    out.append("\r\nDate: ").append(httpDate()).append("\r\n");
}

class Connection;

// A deferred request between its start and its reply.
struct Waiting {
    std::weak_ptr<Connection> connection;
    bool answered = false; // a reply was taken; later ones are dropped
};

} // namespace

// Every parked request, so that stop() can answer them. Shared with the
// Respond callbacks, which may outlive the server.
struct HttpServer::Parked {
    std::mutex mutex;
    std::condition_variable drained;
    bool stopped = false;
    int open = 0; // parked requests not yet answered in full; stop() waits for them
    std::set<std::shared_ptr<Waiting>> waiting;

    // Hands the reply to the connection's strand, the first time only.
    void deliver(const std::shared_ptr<Waiting>& w, Reply reply);
};

struct HttpServer::Impl {
    Impl(HttpServer& s, const ConnectionGuard::Options& guarded)
        : router(s.router_), nowMs(s.nowMs_), options(s.options_), parked(s.parked_), guard(guarded),
          acceptor(asio::make_strand(io)), retry(acceptor.get_executor())
    {
        hardCap = std::size_t(options.maxConnections) + std::size_t(options.maxConnections) / 8 + 32;
    }
    void accept();

    const Router& router;
    const std::function<int64_t()>& nowMs;
    const HttpOptions& options;
    std::shared_ptr<Parked> parked;
    // Destroyed after the io_context, whose handlers own the connections.
    ConnectionGuard guard;
    asio::io_context io{std::max(1, options.threads)};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor;
    asio::steady_timer retry; // after a failed accept (out of descriptors)
    std::vector<std::thread> threads;
    std::size_t hardCap = 0; // beyond it, with nobody idle to make room, new connections are closed
    uint16_t port = 0;
};

namespace {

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
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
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
        if (fileFd_ >= 0)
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
    void complete();
    void beginUpload(error_code& ec);
    void beginBody();
    void defer(bool upload);
    void delivered(Reply reply);
    void answer(Reply reply, bool resumed);
    void startHead(int status);
    void prepareJson(Reply& reply);
    bool prepareFile(const FileReply& f, int& status);
    void prepareStream(const StreamReply& s);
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
    Request req_;
    std::string path_;
    const Route* route_ = nullptr;
    std::optional<Reply> ready_; // decided from the headers, sent once the body is read
    std::optional<Reply> early_; // refused: answered at once, the connection closes
    bool counted_ = false;       // holds a busy slot in the guard
    bool keepAlive_ = true;
    bool sendContinue_ = false;
    BodyMode mode_ = BodyMode::Drop;
    int64_t bodyBytes_ = 0;
    int64_t bodyCap_ = kMaxPlainBody;
    std::string formText_;
    std::map<std::string, std::string> bodyFields_;
    std::string* textPart_ = nullptr; // the text part being read
    bool photoPart_ = false;           // the photo part is being read
    bool photoSeen_ = false;
    std::unique_ptr<MultipartReader> multipart_;
    std::unique_ptr<UploadSink> sink_;
    SteadyClock::time_point started_;
    std::string logName_;
    std::shared_ptr<Waiting> waiting_;
    bool parked_ = false; // counted in the server's parked requests

    // The answer being written.
    std::string out_;             // the head, and a JSON body
    const char* pending_ = nullptr; // what is still to send: of out_, or of streamBlock_
    std::size_t pendingSize_ = 0;
    std::unique_ptr<char[]> streamBlock_; // a streamed body's block, framed in place
    std::size_t streamBlockSize_ = 0;
    int fileFd_ = -1;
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
            if (!headerDone_ && (headerBytes_ + in_.size() > kMaxHeaderBytes ||
                                 (!head_.requestLine && in_.size() > kMaxTarget + 64))) {
                refuseOversizedHeader();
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

void Connection::onField(http::field name, std::string_view nameText, std::string_view value,
                         const RequestParser& p, error_code& ec)
{
    // An obsolete line fold: Beast joins the lines into a copy, or, when the
    // first line is empty, the value starts on the next one.
    const char* nameEnd = nameText.data() + nameText.size();
    if (!value.empty() && (!p.inInput(value.data()) || std::memchr(nameEnd, '\n', std::size_t(value.data() - nameEnd)))) {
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
        head_.host = true;
        if (!req_.host)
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

// A cookie's value from the Cookie header(s), quotes taken off.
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

void Connection::onHeader(error_code& ec)
{
    // The headers are in. Refusals that leave the body unread go out at once
    // and close the connection; everything else waits until the request is
    // read, so the connection stays open for the next one.
    headerDone_ = true;
    started_ = SteadyClock::now();
    activity();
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
}

void Connection::beginBody()
{
    if (const auto boundary = MultipartReader::boundaryOf(head_.contentType)) {
        mode_ = BodyMode::Multipart;
        MultipartReader::Callbacks cb;
        cb.onPart = [this](const MultipartReader::Part& part) {
            textPart_ = nullptr;
            photoPart_ = false;
            if (sink_ && part.name == route_->uploadField) {
                if (photoSeen_)
                    return true; // a second photo is ignored
                photoSeen_ = photoPart_ = true;
                return true;
            }
            if (part.filename)
                return true; // other files are ignored; a form takes none
            if (bodyFields_.size() >= kMaxFields && !bodyFields_.count(part.name))
                return false;
            textPart_ = &bodyFields_[part.name];
            textPart_->clear();
            return true;
        };
        cb.onData = [this](const char* data, std::size_t size) {
            if (photoPart_)
                return sink_->write(data, size);
            if (!textPart_)
                return true;
            if (textPart_->size() + size > kMaxFieldBytes)
                return false;
            textPart_->append(data, size);
            return true;
        };
        cb.onPartEnd = [this] {
            textPart_ = nullptr;
            photoPart_ = false;
            return true;
        };
        multipart_ = std::make_unique<MultipartReader>(*boundary, std::move(cb));
        return;
    }
    const std::string_view type = trimmed(std::string_view(head_.contentType).substr(0, head_.contentType.find(';')));
    if (equalsIgnoringCase(type, "application/x-www-form-urlencoded"))
        mode_ = BodyMode::Urlencoded;
    // Any other body gives no fields.
}

void Connection::beginUpload(error_code& ec)
{
    // Refuse what can be refused before reading the body.
    const int64_t cap = srv_.options.uploadMaxBytes;
    bodyCap_ = cap + kMultipartSlack;
    if (const auto length = parser_->content_length(); length && *length > uint64_t(bodyCap_))
        return refuse(fail(413, kPhotoTooLarge), ec);
    if (route_->precheck) {
        std::optional<Reply> refused;
        try {
            refused = route_->precheck(req_);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelvo-server: %s failed: %s\n", route_->name.c_str(), e.what());
            refused = fail(500, kInternal);
        }
        if (refused)
            return refuse(std::move(*refused), ec);
    }
    sink_ = std::make_unique<UploadSink>(srv_.options.scratchDir);
    if (!sink_->isOpen())
        return refuse(fail(500, kInternal), ec);
    beginBody();
    if (mode_ == BodyMode::Drop)
        return refuse(fail(400, kNotMultipart), ec);
}

void Connection::onBody(std::string_view data, error_code& ec)
{
    bodyBytes_ += int64_t(data.size());
    if (bodyBytes_ > bodyCap_)
        return refuse(fail(413, sink_ ? kPhotoTooLarge : kBodyTooLarge), ec);
    switch (mode_) {
    case BodyMode::Drop:
        return;
    case BodyMode::Urlencoded:
        formText_.append(data);
        return;
    case BodyMode::Multipart:
        if (!multipart_->feed(data.data(), data.size())) {
            if (sink_ && sink_->bytes() > srv_.options.uploadMaxBytes)
                return refuse(fail(413, kPhotoTooLarge), ec);
            return refuse(fail(400, kBodyUnreadable), ec);
        }
        if (sink_ && sink_->bytes() > srv_.options.uploadMaxBytes)
            return refuse(fail(413, kPhotoTooLarge), ec);
        return;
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
            // anything else there is not HTTP.
            const auto crlf = line.find('\r');
            const std::string_view start = line.substr(0, crlf);
            const bool version = start.size() >= 9 && start.substr(start.size() - 9, 6) == " HTTP/" &&
                                 std::isdigit(static_cast<unsigned char>(start[start.size() - 3])) &&
                                 start[start.size() - 2] == '.' &&
                                 std::isdigit(static_cast<unsigned char>(start[start.size() - 1]));
            return answer(version ? fail(505, kVersion) : fail(400, kUnreadable), false);
        }
        if (ec == http::error::header_limit)
            return refuseOversizedHeader();
        if (ec == http::error::bad_content_length)
            return answer(fail(400, head_.transferEncodings ? kTeAndCl
                                    : head_.contentLengths  ? kLengthsDiffer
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

// The whole request is read.
void Connection::complete()
{
    phase_ = Phase::Busy;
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
        sink_->close();
        if (sink_->bytes() > 0) {
            req_.uploadPath = sink_->path();
            req_.uploadSize = sink_->bytes();
            req_.uploadCheck = sink_->check();
        }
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
    w->connection = weak_from_this();
    waiting_ = w;
    HttpServer::Parked& p = *srv_.parked;
    {
        std::lock_guard lock(p.mutex);
        if (p.stopped)
            return answer(fail(503, kShuttingDown), false);
        ++p.open; // until answered in full or closed, whatever happens
        parked_ = true;
        p.waiting.insert(w);
    }
    deadline_ = SteadyClock::time_point::max(); // the route decides how long
    Respond respond = [parked = std::weak_ptr<HttpServer::Parked>(srv_.parked), w](Reply reply) {
        if (auto shared = parked.lock())
            shared->deliver(w, std::move(reply));
    };
    if (!upload)
        return srv_.router.start(*route_, req_, respond);
    // Filing a photo takes a decode check and a synced write, and may wait
    // for another program's database lock: on a thread of its own, so the
    // worker's other connections (polls, photos) are served meanwhile.
    // stop() waits for the parked request, so the router outlives the run.
    std::thread([&router = srv_.router, route = route_, req = req_, sink = std::shared_ptr<UploadSink>(std::move(sink_)),
                 respond]() mutable {
        Reply reply = router.run(*route, req);
        sink.reset(); // the body's scratch file goes before the answer does
        respond(std::move(reply));
    }).detach();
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
    if (waiting_)
        p.waiting.erase(waiting_);
    --p.open;
    p.drained.notify_all();
}

void Connection::startHead(int status)
{
    out_.clear();
    streamChunked_ = false;
    appendStatusLine(out_, status);
}

void Connection::prepareJson(Reply& reply)
{
    json& body = reply.body;
    body["now_ms"] = srv_.nowMs();
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    out_.append("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: ");
    appendNumber(out_, text.size());
    out_.append("\r\n");
    for (const auto& [name, value] : reply.headers)
        appendHeader(out_, name, value);
    for (const auto& c : reply.cookies)
        appendHeader(out_, "Set-Cookie", c);
    out_.append("X-Content-Type-Options: nosniff\r\n");
    if (closeAfter_)
        out_.append("Connection: close\r\n");
    else if (head_.version == 10)
        out_.append("Connection: keep-alive\r\n");
    out_.append("\r\n");
    if (head_.method != http::verb::head)
        out_.append(text);
}

// False: no such file, answered 404 instead.
bool Connection::prepareFile(const FileReply& f, int& status)
{
    const bool notModified = head_.hasIfNoneMatch && !f.etag.empty() && f.etag == head_.ifNoneMatch;
    uint64_t size = 0;
    if (!notModified) {
        const int fd = f.opened ? f.opened->release() : ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        size = uint64_t(st.st_size);
        if (head_.method == http::verb::head)
            ::close(fd);
        else {
            fileFd_ = fd;
            fileOff_ = 0;
            fileEnd_ = st.st_size;
        }
    } else {
        status = 304;
    }
    startHead(status);
    if (!notModified) {
        if (!f.contentType.empty())
            appendHeader(out_, "Content-Type", f.contentType);
        out_.append("Content-Length: ");
        appendNumber(out_, size);
        out_.append("\r\n");
    }
    if (!f.etag.empty())
        appendHeader(out_, "ETag", f.etag);
    if (!f.cacheControl.empty())
        appendHeader(out_, "Cache-Control", f.cacheControl);
    for (const auto& [name, value] : f.headers)
        appendHeader(out_, name, value);
    out_.append("X-Content-Type-Options: nosniff\r\n");
    if (closeAfter_)
        out_.append("Connection: close\r\n");
    else if (head_.version == 10)
        out_.append("Connection: keep-alive\r\n");
    out_.append("\r\n");
    return true;
}

void Connection::prepareStream(const StreamReply& s)
{
    appendHeader(out_, "Content-Type", s.contentType);
    if (s.size) {
        out_.append("Content-Length: ");
        appendNumber(out_, *s.size);
        out_.append("\r\n");
    } else if (head_.version == 11) {
        out_.append("Transfer-Encoding: chunked\r\n");
        streamChunked_ = true;
    } else {
        closeAfter_ = true; // an HTTP/1.0 client reads to the end
    }
    for (const auto& [name, value] : s.headers)
        appendHeader(out_, name, value);
    out_.append("X-Content-Type-Options: nosniff\r\n");
    if (closeAfter_)
        out_.append("Connection: close\r\n");
    else if (head_.version == 10)
        out_.append("Connection: keep-alive\r\n");
    out_.append("\r\n");
}

void Connection::log(int status)
{
    if (!srv_.options.accessLog)
        return;
    const double ms =
        headerDone_ ? std::chrono::duration<double, std::milli>(SteadyClock::now() - started_).count() : 0.0;
    // One write per line, without stdio's lock that every worker would
    // queue on; a line this short is never interleaved with another.
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s %s %d %.1fms\n", req_.clientIp.c_str(), logName_.c_str(),
                                status, ms);
    if (n > 0 && ::write(STDERR_FILENO, line, std::min(std::size_t(n), sizeof line - 1)) < 0) {
        // a lost log line does not fail the request
    }
}

void Connection::answer(Reply reply, bool resumed)
{
    if (phase_ == Phase::Closed)
        return;
    phase_ = Phase::Writing;
    if (!keepAlive_)
        closeAfter_ = true;
    activity();
    armTimer();
    int status = reply.status;
    if (reply.file) {
        if (!prepareFile(*reply.file, status))
            return answer(fail(404, kPhotoMissing), resumed);
    } else if (reply.stream) {
        startHead(status);
        prepareStream(*reply.stream);
        if (head_.method != http::verb::head) {
            stream_ = reply.stream;
            streamOff_ = 0;
            streamEnded_ = false;
        }
    } else {
        startHead(status);
        prepareJson(reply);
    }
    pending_ = out_.data();
    pendingSize_ = out_.size();
    log(status);
    pump(resumed);
}

// Writes what the socket takes without waiting; waits for it to take more.
void Connection::pump(bool resumed)
{
    std::size_t slice = 0;
    while (phase_ == Phase::Writing) {
        if (slice > kWriteSlice) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(true); });
            return;
        }
        ssize_t n = 0;
        if (pendingSize_ > 0) {
            // The head waits for the file's or stream's first bytes to fill
            // its packet; a stream's blocks go as they are, or the last one
            // would wait for more that never comes.
            const bool head = pending_ >= out_.data() && pending_ < out_.data() + out_.size();
            const bool more = head && (fileFd_ >= 0 || stream_);
            n = ::send(fd_, pending_, pendingSize_, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n > 0) {
                pending_ += n;
                pendingSize_ -= std::size_t(n);
            }
        } else if (fileFd_ >= 0) {
            if (fileOff_ >= fileEnd_) {
                ::close(fileFd_);
                fileFd_ = -1;
                continue;
            }
            n = ::sendfile(fd_, fileFd_, &fileOff_, std::size_t(std::min<off_t>(fileEnd_ - fileOff_, 1 << 30)));
            if (n == 0) { // the file was cut short under us: the length we sent is a lie now
                close();
                return;
            }
        } else if (stream_) {
            if (!nextStreamBlock()) {
                close(); // kFailed, or a sized body that ends early
                return;
            }
            continue;
        } else {
            return written(resumed);
        }
        if (n > 0) {
            slice += std::size_t(n);
            activity();
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
        }
        close();
        return;
    }
}

// The next block of a streamed body, framed when chunked. A read of 0 bytes
// counts as the end, like kEnd.
bool Connection::nextStreamBlock()
{
    const std::optional<uint64_t> size = stream_->size;
    if (streamEnded_ || (size && streamOff_ >= *size)) {
        stream_.reset();
        streamBlock_.reset();
        streamBlockSize_ = 0;
        return true;
    }
    std::size_t max = std::max<std::size_t>(stream_->blockSize, 1);
    if (size)
        max = std::size_t(std::min<uint64_t>(max, *size - streamOff_));
    constexpr std::size_t kPrefix = 18; // hex length and CRLF, written in front of the data
    // Not a std::string: resizing one would clear every block before the read.
    if (streamBlockSize_ < kPrefix + max + 2) {
        streamBlockSize_ = kPrefix + std::max<std::size_t>(stream_->blockSize, 1) + 2;
        streamBlock_.reset(new char[streamBlockSize_]);
    }
    char* const data = streamBlock_.get() + kPrefix;
    const ssize_t n = stream_->read(streamOff_, data, max);
    if (n == StreamReply::kFailed || n < StreamReply::kEnd || (n > 0 && std::size_t(n) > max))
        return false;
    if (n == StreamReply::kEnd || n == 0) {
        if (size)
            return false; // shorter than it said
        streamEnded_ = true;
        static constexpr std::string_view kLast = "0\r\n\r\n";
        pending_ = kLast.data();
        pendingSize_ = streamChunked_ ? kLast.size() : 0;
        return true;
    }
    streamOff_ += uint64_t(n);
    if (streamChunked_) {
        char hex[kPrefix];
        const int len = std::snprintf(hex, sizeof hex, "%zx\r\n", std::size_t(n));
        std::memcpy(data - len, hex, std::size_t(len));
        std::memcpy(data + n, "\r\n", 2);
        pending_ = data - len;
        pendingSize_ = std::size_t(len) + std::size_t(n) + 2;
    } else {
        pending_ = data;
        pendingSize_ = std::size_t(n);
    }
    return true;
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
    if (fileFd_ >= 0) {
        ::close(fileFd_);
        fileFd_ = -1;
    }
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

} // namespace

void HttpServer::Parked::deliver(const std::shared_ptr<Waiting>& w, Reply reply)
{
    // Under the lock, so stop() cannot tear the server down in between.
    std::lock_guard lock(mutex);
    if (stopped || w->answered)
        return;
    w->answered = true;
    waiting.erase(w);
    if (auto c = w->connection.lock())
        c->post(std::move(reply));
}

void HttpServer::Impl::accept()
{
    acceptor.async_accept(asio::make_strand(io), [this](const error_code& ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (ec) {
            if (ec == asio::error::operation_aborted)
                return;
            // Out of descriptors, most likely: a moment for some to close.
            std::fprintf(stderr, "zelvo-server: accept failed: %s\n", ec.message().c_str());
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](const error_code& e) {
                if (!e && acceptor.is_open())
                    accept();
            });
            return;
        }
        if (guard.open() >= hardCap) {
            error_code ignored;
            socket.close(ignored);
        } else {
            auto c = std::make_shared<Connection>(*this, std::move(socket));
            guard.opened(c);
            asio::post(c->executor(), [c] { c->begin(); });
        }
        accept();
    });
}

HttpServer::HttpServer(const Router& router, std::function<int64_t()> nowMs, HttpOptions options)
    : router_(router), nowMs_(std::move(nowMs)), options_(std::move(options)), parked_(std::make_shared<Parked>())
{
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const std::string& host, uint16_t port, std::string& error)
{
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        error = "not an IPv4 address: " + host;
        return false;
    }
    if (impl_) {
        error = "already listening";
        return false;
    }
    {
        std::lock_guard lock(parked_->mutex);
        parked_->stopped = false;
        parked_->open = 0;
    }
    ConnectionGuard::Options guarded;
    guarded.maxConnections = std::size_t(options_.maxConnections);
    guarded.perIpBusyLimit = options_.perIpConnectionLimit;
    auto impl = std::make_unique<Impl>(*this, guarded);
    const tcp::endpoint endpoint(asio::ip::address_v4(ntohl(address.s_addr)), port);
    error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        impl->acceptor.bind(endpoint, ec);
    if (!ec)
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    impl->port = impl->acceptor.local_endpoint(ec).port();
    impl->accept();
    Impl& running = *impl;
    for (int i = 0; i < std::max(1, options_.threads); ++i)
        impl->threads.emplace_back([&running] {
            for (;;) {
                try {
                    running.io.run();
                    return;
                } catch (const std::exception& e) {
                    // A handler's surprise costs its connection, not the server.
                    std::fprintf(stderr, "zelvo-server: http worker: %s\n", e.what());
                }
            }
        });
    impl_ = std::move(impl);
    return true;
}

uint16_t HttpServer::port() const { return impl_ ? impl_->port : 0; }

void HttpServer::stop()
{
    if (!impl_)
        return;
    Impl& impl = *impl_;
    // No new connections while the parked ones drain.
    {
        std::promise<void> closed;
        asio::post(impl.acceptor.get_executor(), [&] {
            error_code ignored;
            impl.acceptor.close(ignored);
            impl.retry.cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    {
        std::unique_lock lock(parked_->mutex);
        parked_->stopped = true;
        for (const auto& w : parked_->waiting) {
            w->answered = true;
            if (auto c = w->connection.lock())
                c->post(fail(503, kShuttingDown));
        }
        parked_->waiting.clear();
        // Bounded: a client that does not read its answer is cut off.
        parked_->drained.wait_for(lock, std::chrono::seconds(2), [&] { return parked_->open <= 0; });
    }
    impl.work.reset();
    impl.io.stop();
    for (auto& t : impl.threads)
        t.join();
    impl_.reset();
}

} // namespace zelvo
