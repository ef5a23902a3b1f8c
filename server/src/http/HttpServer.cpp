#include "http/HttpServer.h"

#include "http/ConnectionGuard.h"
#include "upload/UploadSink.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace zelvo {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxFields = 32;
constexpr std::size_t kMaxFieldBytes = 8 * 1024;
constexpr int64_t kMultipartSlack = 64 * 1024; // boundaries and text parts around the photo
constexpr int64_t kMaxPlainBody = 64 * 1024;    // a body where none is expected is read and dropped
constexpr const char* kNulField = "Ein Feld der Anfrage enthält ein Nullzeichen.";

// A deferred request between its start and its reply.
struct Waiting {
    MHD_Connection* connection = nullptr;
    std::optional<Reply> reply;
    bool suspended = false;
    bool answered = false; // the reply was taken; later ones are dropped
};

struct Ctx {
    const Route* route = nullptr;
    Request req;
    std::map<std::string, std::string> bodyFields; // multipart text parts
    MHD_PostProcessor* pp = nullptr;
    std::unique_ptr<UploadSink> sink;
    int64_t bodyBytes = 0;
    std::optional<Reply> early; // refused while the body was still arriving
    std::optional<Reply> ready; // decided from the headers, sent once the request is read
    bool answered = false;
    bool counted = false; // holds a busy slot of its connection's guard entry
    std::shared_ptr<Waiting> waiting;
    SteadyClock::time_point started = SteadyClock::now();
    std::string logName;

    ~Ctx()
    {
        if (pp)
            MHD_destroy_post_processor(pp);
    }
};

Reply fail(int status, const char* message) { return errorReply(status, message); }

struct Collected {
    std::map<std::string, std::string>* fields;
    bool nul = false;
};

MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize)
{
    auto& out = *static_cast<Collected*>(cls);
    if (out.fields->size() >= kMaxFields)
        return MHD_NO;
    // A NUL would cut the text wherever it is stored or shown later.
    if (std::memchr(key, 0, keySize) || (value && std::memchr(value, 0, valueSize)))
        out.nul = true;
    out.fields->emplace(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

bool anyNul(const std::map<std::string, std::string>& fields)
{
    return std::any_of(fields.begin(), fields.end(), [](const auto& kv) {
        return kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos;
    });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// What the header block says about framing, and whether it can be trusted.
struct Framing {
    int contentLengths = 0;
    std::string contentLength;
    bool lengthsDiffer = false;
    int transferEncodings = 0;
    std::string transferEncoding;
    bool host = false;
    bool nul = false;
};

MHD_Result scanHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                      size_t valueSize)
{
    auto& f = *static_cast<Framing*>(cls);
    const std::string_view k(key, keySize);
    const std::string_view v = value ? std::string_view(value, valueSize) : std::string_view();
    if (k.find('\0') != std::string_view::npos || v.find('\0') != std::string_view::npos)
        f.nul = true;
    if (equalsIgnoringCase(k, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        if (f.contentLengths++ && v != f.contentLength)
            f.lengthsDiffer = true;
        f.contentLength = std::string(v);
    } else if (equalsIgnoringCase(k, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        ++f.transferEncodings;
        f.transferEncoding = std::string(v);
    } else if (equalsIgnoringCase(k, MHD_HTTP_HEADER_HOST)) {
        f.host = true;
    }
    return MHD_YES;
}

// A refusal of the request as it stands: framing a proxy in front could read
// differently, a protocol we do not speak, a method no action takes.
std::optional<Reply> refuseFraming(MHD_Connection* c, const char* method, const char* version)
{
    const bool http11 = version && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    if (!http11 && !(version && std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0))
        return errorReply(505, "Diese HTTP-Version wird nicht unterstützt.");
    Framing f;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &scanHeader, &f);
    if (f.nul)
        return errorReply(400, "Ein Kopffeld der Anfrage enthält ein Nullzeichen.");
    if (http11 && !f.host)
        return errorReply(400, "Der Anfrage fehlt das Kopffeld „Host“.");
    if (f.transferEncodings && f.contentLengths)
        return errorReply(400, "Die Anfrage nennt zugleich Transfer-Encoding und Content-Length.");
    if (f.lengthsDiffer)
        return errorReply(400, "Die Anfrage nennt verschiedene Längen.");
    if (f.transferEncodings > 1 || (f.transferEncodings && !equalsIgnoringCase(f.transferEncoding, "chunked")))
        return errorReply(501, "Diese Übertragungskodierung wird nicht unterstützt.");
    if (f.contentLengths &&
        (f.contentLength.empty() || f.contentLength.size() > 18 ||
         !std::all_of(f.contentLength.begin(), f.contentLength.end(), [](char ch) { return ch >= '0' && ch <= '9'; })))
        return errorReply(400, "Die Länge der Anfrage ist ungültig.");
    const std::string_view m(method ? method : "");
    if (m != "GET" && m != "HEAD" && m != "POST")
        return errorReply(405, "Diese Methode wird nicht unterstützt.");
    return std::nullopt;
}

ssize_t readStream(void* cls, uint64_t pos, char* buf, size_t max)
{
    const auto& stream = **static_cast<std::shared_ptr<StreamReply>*>(cls);
    const ssize_t n = stream.read(pos, buf, max);
    if (n == StreamReply::kEnd)
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (n < 0)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    return n;
}

void freeStream(void* cls) { delete static_cast<std::shared_ptr<StreamReply>*>(cls); }

} // namespace

// Every parked connection, so that stop() can wake them: libmicrohttpd must
// not be stopped while a connection is suspended. Shared with the Respond
// callbacks, which may outlive the server.
struct HttpServer::Parked {
    std::mutex mutex;
    std::condition_variable drained;
    bool stopped = false;
    int open = 0; // deferred requests not yet completed; stop() waits for them
    std::set<std::shared_ptr<Waiting>> waiting;

    // Stores the reply and wakes the connection if it sleeps already.
    void deliver(const std::shared_ptr<Waiting>& w, Reply reply)
    {
        std::lock_guard lock(mutex);
        if (w->answered || w->reply)
            return;
        w->reply = std::move(reply);
        if (w->suspended) {
            w->suspended = false;
            waiting.erase(w);
            MHD_resume_connection(w->connection);
        }
    }
};

struct HttpServer::Impl {
    static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                             const char* data, size_t* dataSize, void** conCls);
    static void completed(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode);
    static void connection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);
    static MHD_Result postField(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                                const char*, const char* data, uint64_t off, size_t size);
    static MHD_Result answer(HttpServer& self, MHD_Connection* c, Ctx& ctx, const Reply& reply);
    // Parks the connection until `begin`'s Respond is called, from any thread.
    static MHD_Result defer(HttpServer& self, MHD_Connection* c, Ctx& ctx,
                            const std::function<void(const Respond&)>& begin);
    static MHD_Result upload(HttpServer& self, MHD_Connection* c, Ctx& ctx);
    static std::string clientIp(const HttpServer& self, MHD_Connection* c);
    static std::string peerIp(MHD_Connection* c);
    static bool fromTrustedProxy(const HttpServer& self, MHD_Connection* c);
};

HttpServer::HttpServer(const Router& router, std::function<int64_t()> nowMs, HttpOptions options)
    : router_(router), nowMs_(std::move(nowMs)), options_(std::move(options)), parked_(std::make_shared<Parked>())
{
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::Impl::peerIp(MHD_Connection* c)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        const sockaddr* sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

bool HttpServer::Impl::fromTrustedProxy(const HttpServer& self, MHD_Connection* c)
{
    const auto& trusted = self.options_.trustedProxies;
    return std::find(trusted.begin(), trusted.end(), peerIp(c)) != trusted.end();
}

std::string HttpServer::Impl::clientIp(const HttpServer& self, MHD_Connection* c)
{
    const std::string peer = peerIp(c);
    const auto& trusted = self.options_.trustedProxies;
    if (std::find(trusted.begin(), trusted.end(), peer) != trusted.end()) {
        const char* real = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Real-IP");
        if (real && *real && std::strlen(real) <= 45)
            return real;
    }
    return peer;
}

MHD_Result HttpServer::Impl::postField(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                                       const char*, const char* data, uint64_t, size_t size)
{
    auto& ctx = *static_cast<Ctx*>(cls);
    if (!key)
        return MHD_YES;
    const char* fileField = ctx.route->uploadField.c_str();
    if (!ctx.sink && filename)
        return MHD_YES; // a form takes no files
    if (ctx.sink && (std::strcmp(key, fileField) == 0 || filename)) {
        if (std::strcmp(key, fileField) != 0)
            return MHD_YES; // other files are ignored
        return ctx.sink->write(data, size) ? MHD_YES : MHD_NO;
    }
    auto& fields = ctx.bodyFields;
    std::string& v = fields[key];
    if (fields.size() > kMaxFields || v.size() + size > kMaxFieldBytes)
        return MHD_NO;
    v.append(data, size);
    return MHD_YES;
}

MHD_Result HttpServer::Impl::answer(HttpServer& self, MHD_Connection* c, Ctx& ctx, const Reply& reply)
{
    ctx.answered = true;
    MHD_Response* resp = nullptr;
    int status = reply.status;
    if (reply.file) {
        const FileReply& f = *reply.file;
        const char* inm = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
        if (inm && !f.etag.empty() && f.etag == inm) {
            status = MHD_HTTP_NOT_MODIFIED;
            resp = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        } else {
            const int fd = f.opened ? f.opened->release() : ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) {
                resp = MHD_create_response_from_fd64(uint64_t(st.st_size), fd); // takes the descriptor
                MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, f.contentType.c_str());
            } else {
                if (fd >= 0)
                    ::close(fd);
                return answer(self, c, ctx, fail(404, "Foto nicht gefunden."));
            }
        }
        if (!f.etag.empty())
            MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, f.etag.c_str());
        if (!f.cacheControl.empty())
            MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, f.cacheControl.c_str());
        for (const auto& [name, value] : f.headers)
            MHD_add_response_header(resp, name.c_str(), value.c_str());
    } else if (reply.stream) {
        const uint64_t size = reply.stream->size ? *reply.stream->size : MHD_SIZE_UNKNOWN;
        resp = MHD_create_response_from_callback(size, reply.stream->blockSize, &readStream,
                                                 new std::shared_ptr<StreamReply>(reply.stream), &freeStream);
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.stream->contentType.c_str());
        for (const auto& [name, value] : reply.stream->headers)
            MHD_add_response_header(resp, name.c_str(), value.c_str());
    } else {
        json body = reply.body;
        body["now_ms"] = self.nowMs_();
        const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
        resp = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        for (const auto& [name, value] : reply.headers)
            MHD_add_response_header(resp, name.c_str(), value.c_str());
        for (const auto& cookie : reply.cookies)
            MHD_add_response_header(resp, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
    }
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    if (ctx.early) // the rest of the body is not read: do not reuse the connection
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result rc = MHD_queue_response(c, unsigned(status), resp);
    MHD_destroy_response(resp);
    if (self.options_.accessLog) {
        const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - ctx.started).count();
        // One write per line, without stdio's lock that every worker would
        // queue on; a line this short is never interleaved with another.
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%s %s %d %.1fms\n", ctx.req.clientIp.c_str(),
                                    ctx.logName.c_str(), status, ms);
        if (n > 0 && ::write(STDERR_FILENO, line, std::min(std::size_t(n), sizeof line - 1)) < 0) {
            // a lost log line does not fail the request
        }
    }
    return rc;
}

MHD_Result HttpServer::Impl::defer(HttpServer& self, MHD_Connection* c, Ctx& ctx,
                                   const std::function<void(const Respond&)>& begin)
{
    auto w = std::make_shared<Waiting>();
    w->connection = c;
    ctx.waiting = w;
    {
        std::lock_guard lock(self.parked_->mutex);
        ++self.parked_->open; // until completed(), whatever happens
    }
    std::weak_ptr<Parked> parked = self.parked_;
    begin([parked, w](Reply reply) {
        if (auto p = parked.lock())
            p->deliver(w, std::move(reply));
    });
    Parked& p = *self.parked_;
    std::unique_lock lock(p.mutex);
    if (!w->reply) {
        if (p.stopped) {
            w->reply = fail(503, "Der Stand fährt gerade herunter.");
        } else {
            // Asleep until deliver() wakes it; the worker serves others meanwhile.
            w->suspended = true;
            p.waiting.insert(w);
            MHD_suspend_connection(c);
            return MHD_YES;
        }
    }
    w->answered = true;
    const Reply reply = std::move(*w->reply);
    lock.unlock();
    return answer(self, c, ctx, reply);
}

MHD_Result HttpServer::Impl::upload(HttpServer& self, MHD_Connection* c, Ctx& ctx)
{
    // Refuse what can be refused before reading the body.
    const int64_t cap = self.options_.uploadMaxBytes;
    if (const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(len, &end, 10);
        if (end == len || n > uint64_t(cap + kMultipartSlack)) {
            ctx.early = fail(413, "Das Foto ist zu groß.");
            return answer(self, c, ctx, *ctx.early);
        }
    }
    if (ctx.route->precheck) {
        // An exception must not unwind into libmicrohttpd's C frames.
        std::optional<Reply> refused;
        try {
            refused = ctx.route->precheck(ctx.req);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelvo-server: %s failed: %s\n", ctx.route->name.c_str(), e.what());
            refused = fail(500, "Interner Fehler – bitte später erneut versuchen.");
        }
        if (refused) {
            ctx.early = *refused;
            return answer(self, c, ctx, *ctx.early);
        }
    }
    ctx.pp = MHD_create_post_processor(c, 64 * 1024, &postField, &ctx);
    if (!ctx.pp) {
        ctx.early = fail(400, "Erwartet wird ein Foto als multipart/form-data.");
        return answer(self, c, ctx, *ctx.early);
    }
    ctx.sink = std::make_unique<UploadSink>(self.options_.scratchDir);
    if (!ctx.sink->isOpen()) {
        ctx.early = fail(500, "Interner Fehler – bitte später erneut versuchen.");
        return answer(self, c, ctx, *ctx.early);
    }
    return MHD_YES;
}

namespace {

ConnectionGuard::Entry* guardEntry(MHD_Connection* c)
{
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionGuard::Entry*>(info->socket_context) : nullptr;
}

} // namespace

void HttpServer::Impl::connection(void* cls, MHD_Connection* c, void** socketContext,
                                  MHD_ConnectionNotificationCode code)
{
    auto& self = *static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socketContext = info ? self.guard_->opened(info->connect_fd) : nullptr;
    } else {
        self.guard_->closed(static_cast<ConnectionGuard::Entry*>(*socketContext));
        *socketContext = nullptr;
    }
}

MHD_Result HttpServer::Impl::access(void* cls, MHD_Connection* c, const char* url, const char* method,
                                    const char* version, const char* data, size_t* dataSize, void** conCls)
{
    auto& self = *static_cast<HttpServer*>(cls);
    auto* ctx = static_cast<Ctx*>(*conCls);
    if (!ctx) {
        // The headers are in. Refusals that leave the body unread go out at
        // once and close the connection; everything else waits until the
        // request is read, so the connection stays open for the next one.
        ctx = new Ctx;
        *conCls = ctx;
        Request& req = ctx->req;
        req.isPost = std::strcmp(method, "POST") == 0;
        req.clientIp = clientIp(self, c);
        ctx->counted = true;
        const bool withinLimit = self.guard_->requestStarted(guardEntry(c), req.clientIp);
        ctx->logName = "?";
        if (auto refused = refuseFraming(c, method, version)) {
            ctx->early = std::move(refused);
            return answer(self, c, *ctx, *ctx->early);
        }
        if (!withinLimit) {
            ctx->early = fail(429, "Zu viele gleichzeitige Anfragen von dieser Adresse – bitte kurz warten.");
            return answer(self, c, *ctx, *ctx->early);
        }
        Collected collected{&req.fields};
        if (MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &collectField, &collected) > int(kMaxFields)) {
            ctx->early = fail(400, "Zu viele Felder in der Anfrage.");
            return answer(self, c, *ctx, *ctx->early);
        }
        if (collected.nul) {
            ctx->early = fail(400, kNulField);
            return answer(self, c, *ctx, *ctx->early);
        }
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Device-Token"))
            req.deviceToken = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Admin-Token"))
            req.adminToken = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Admin-Device"))
            req.adminDevice = v;
        else if (const char* k = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, "zelvo_admin_device"))
            req.adminDevice = k;
        if (const char* v = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, "zelvo_console"))
            req.consoleSession = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-CSRF-Token"))
            req.csrfToken = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin"))
            req.origin = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))
            req.host = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Forwarded-Proto"))
            req.viaTls = std::strcmp(v, "https") == 0 && fromTrustedProxy(self, c);

        const Method m = req.isPost ? Method::Post : std::strcmp(method, "HEAD") == 0 ? Method::Head : Method::Get;
        auto resolved = self.router_.resolve(url ? url : "", m, req);
        ctx->logName = resolved.logName;
        if (!resolved.route) {
            ctx->ready = std::move(resolved.reply);
            return MHD_YES;
        }
        ctx->route = resolved.route;
        if (ctx->route->upload)
            return upload(self, c, *ctx);
        if (ctx->route->form) // not a form body (wrong type): no fields from it
            ctx->pp = MHD_create_post_processor(c, 4 * 1024, &postField, ctx);
        return MHD_YES;
    }

    if (ctx->waiting) { // woken by deliver()
        std::unique_lock lock(self.parked_->mutex);
        if (ctx->answered || !ctx->waiting->reply)
            return MHD_YES;
        ctx->waiting->answered = true;
        const Reply reply = std::move(*ctx->waiting->reply);
        lock.unlock();
        return answer(self, c, *ctx, reply);
    }

    if (*dataSize) {
        const size_t n = *dataSize;
        *dataSize = 0;
        ctx->bodyBytes += int64_t(n);
        const int64_t cap = self.options_.uploadMaxBytes;
        if (ctx->answered || ctx->early) {
            // Refused already: drain a little more so the client can read the
            // answer, then hang up on anyone who keeps sending.
            return ctx->bodyBytes > 2 * cap ? MHD_NO : MHD_YES;
        }
        if (!ctx->sink) { // no body expected, or a small form: dropped or read, within reason
            if (ctx->bodyBytes > kMaxPlainBody) {
                ctx->early = fail(413, "Die Anfrage ist zu groß.");
                return answer(self, c, *ctx, *ctx->early);
            }
            if (ctx->pp && MHD_post_process(ctx->pp, data, n) != MHD_YES)
                ctx->early = fail(400, "Der Inhalt der Anfrage ist nicht lesbar.");
            return MHD_YES;
        }
        if (ctx->bodyBytes > cap + kMultipartSlack) {
            ctx->early = fail(413, "Das Foto ist zu groß.");
            return MHD_YES;
        }
        if (MHD_post_process(ctx->pp, data, n) != MHD_YES)
            ctx->early = fail(400, "Der Inhalt der Anfrage ist nicht lesbar.");
        else if (ctx->sink->bytes() > cap)
            ctx->early = fail(413, "Das Foto ist zu groß.");
        return MHD_YES;
    }

    if (ctx->answered)
        return MHD_YES;
    if (ctx->early)
        return answer(self, c, *ctx, *ctx->early);
    if (ctx->ready)
        return answer(self, c, *ctx, *ctx->ready);
    if (!ctx->route->upload) {
        if (ctx->pp) {
            MHD_destroy_post_processor(ctx->pp);
            ctx->pp = nullptr;
            for (auto& [k, v] : ctx->bodyFields)
                ctx->req.fields[k] = std::move(v);
            if (anyNul(ctx->req.fields))
                return answer(self, c, *ctx, fail(400, kNulField));
        }
        if (ctx->route->deferred)
            return defer(self, c, *ctx, [&](const Respond& respond) { self.router_.start(*ctx->route, ctx->req, respond); });
        return answer(self, c, *ctx, self.router_.run(*ctx->route, ctx->req));
    }
    if (ctx->pp) {
        MHD_destroy_post_processor(ctx->pp);
        ctx->pp = nullptr;
    }
    ctx->sink->close();
    // Text parts of the body win over query fields of the same name.
    for (auto& [k, v] : ctx->bodyFields)
        ctx->req.fields[k] = std::move(v);
    if (anyNul(ctx->req.fields)) {
        ctx->sink.reset();
        return answer(self, c, *ctx, fail(400, kNulField));
    }
    if (ctx->sink->bytes() > 0) {
        ctx->req.uploadPath = ctx->sink->path();
        ctx->req.uploadSize = ctx->sink->bytes();
        ctx->req.uploadCheck = ctx->sink->check();
    }
    // Filing a photo takes a decode check and a synced write, and may wait
    // for another program's database lock: on a thread of its own, so the
    // worker's other connections (polls, photos) are served meanwhile.
    // stop() waits for the parked request, so the router outlives the run.
    return defer(self, c, *ctx, [&](const Respond& respond) {
        std::thread([&router = self.router_, route = ctx->route, req = ctx->req,
                     sink = std::shared_ptr<UploadSink>(std::move(ctx->sink)), respond]() mutable {
            Reply reply = router.run(*route, req);
            sink.reset(); // the body's scratch file goes before the answer does
            respond(std::move(reply));
        }).detach();
    });
}

void HttpServer::Impl::completed(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode)
{
    auto& self = *static_cast<HttpServer*>(cls);
    auto* ctx = static_cast<Ctx*>(*conCls);
    if (ctx && ctx->waiting) {
        Parked& p = *self.parked_;
        std::lock_guard lock(p.mutex);
        --p.open;
        p.drained.notify_all();
    }
    if (ctx && ctx->counted)
        self.guard_->requestFinished(guardEntry(c));
    delete ctx;
    *conCls = nullptr;
}

bool HttpServer::start(const std::string& host, uint16_t port, std::string& error)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return false;
    }
    {
        std::lock_guard lock(parked_->mutex);
        parked_->stopped = false;
    }
    ConnectionGuard::Options guarded;
    guarded.headerDeadline = std::chrono::milliseconds(int64_t(options_.headerTimeoutSeconds) * 1000);
    guarded.maxConnections = std::size_t(options_.maxConnections);
    guarded.perIpBusyLimit = options_.perIpConnectionLimit;
    guard_ = std::make_unique<ConnectionGuard>(guarded);
    // libmicrohttpd's own cap sits above ours, so that a new connection
    // arrives and makes room by evicting the longest-idle one instead of being
    // turned away.
    const unsigned hardCap = unsigned(options_.maxConnections + options_.maxConnections / 8 + 32);
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME, port, nullptr,
        nullptr, &Impl::access, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
        MHD_OPTION_THREAD_POOL_SIZE, unsigned(options_.threads),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(options_.connectionTimeoutSeconds),
        MHD_OPTION_CONNECTION_LIMIT, hardCap,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::connection, this,
        MHD_OPTION_END);
    if (!daemon_) {
        guard_.reset();
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

uint16_t HttpServer::port() const
{
    if (!daemon_)
        return 0;
    const auto* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

void HttpServer::stop()
{
    if (!daemon_)
        return;
    const int listenFd = MHD_quiesce_daemon(daemon_); // no new connections while the parked ones drain
    {
        std::unique_lock lock(parked_->mutex);
        parked_->stopped = true;
        for (const auto& w : parked_->waiting) {
            w->reply = fail(503, "Der Stand fährt gerade herunter.");
            w->suspended = false;
            MHD_resume_connection(w->connection);
        }
        parked_->waiting.clear();
        // Also those still starting, which see `stopped` and answer 503.
        // Bounded: a client that does not read its answer is cut off.
        parked_->drained.wait_for(lock, std::chrono::seconds(2), [&] { return parked_->open == 0; });
    }
    MHD_stop_daemon(daemon_);
    guard_.reset();
    if (listenFd >= 0) // handed to us by the quiesce, closed only after the stop
        ::close(listenFd);
    daemon_ = nullptr;
}

} // namespace zelvo
