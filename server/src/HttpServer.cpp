/*
 * Turns libmicrohttpd callbacks into calls on the service and sends its replies back as JSON or
 * JPEG. The first access call for a request creates a Ctx, reads address, query and tokens, and
 * answers at once unless the request is an upload. For an upload, later calls feed the body
 * through postField into a scratch file, and the closing call without data hands the result to the
 * service. The Ctx carries the state between these calls, and completed deletes it together with
 * parser, descriptor and scratch file. Service and config are held by reference, so both must
 * outlive the server.
 */
#include "HttpServer.h"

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

namespace zelvo {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Applies to query arguments and to multipart text parts separately.
constexpr std::size_t kMaxFields = 32;
// Limits the collected text of one part, which may arrive in several chunks.
constexpr std::size_t kMaxFieldBytes = 8 * 1024;
constexpr int64_t kMultipartSlack = 64 * 1024; // boundaries and text parts around the photo

enum class Route { Api, Photo, NotFound };

// Belongs to one request: access allocates it on the first call, libmicrohttpd hands it back
// through conCls, and completed frees it.
struct Ctx {
    Route route = Route::NotFound;
    Request req;
    std::map<std::string, std::string> bodyFields; // multipart text parts
    MHD_PostProcessor* pp = nullptr;
    // -1 means no open file; postField then refuses photo data and the destructor has nothing to
    // close.
    int fd = -1;
    std::string tmpPath;
    // Counts raw body bytes, boundaries and part headers included, while photoBytes counts file
    // content alone. Each has its own limit in access.
    int64_t bodyBytes = 0;
    int64_t photoBytes = 0;
    std::optional<Reply> early; // refused while the body was still arriving
    // Set by answer, so the closing call for the same request does not queue a second response.
    bool answered = false;
    SteadyClock::time_point started = SteadyClock::now();
    // Logged in place of the URL, which keeps tokens in the query string out of the access log.
    std::string logName;

    ~Ctx()
    {
        // Cleans up after finished, refused and aborted requests alike. The scratch file
        // disappears here, so the service has to take what it needs from it while handle is
        // running.
        if (pp)
            MHD_destroy_post_processor(pp);
        if (fd >= 0)
            ::close(fd);
        if (!tmpPath.empty())
            ::unlink(tmpPath.c_str());
    }
};

Reply fail(int status, const char* message)
{
    Reply r;
    r.status = status;
    r.body = json{{"error", message}};
    return r;
}

// Only well-formed action names reach the log; anything else shows as "?".
std::string safeName(const std::string& s)
{
    if (s.empty() || s.size() > 40)
        return "?";
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return "?";
    return s;
}

MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    // Returning MHD_NO ends the walk over the arguments. emplace keeps the first value when a name
    // repeats, and an argument without a value is stored as empty text.
    auto* fields = static_cast<std::map<std::string, std::string>*>(cls);
    if (fields->size() >= kMaxFields)
        return MHD_NO;
    fields->emplace(key, value ? value : "");
    return MHD_YES;
}

} // namespace

struct HttpServer::Impl {
    static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char* data, size_t* dataSize, void** conCls);
    static void completed(void* cls, MHD_Connection*, void** conCls, MHD_RequestTerminationCode);
    static MHD_Result postField(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                                const char*, const char* data, uint64_t off, size_t size);
    static MHD_Result answer(HttpServer& self, MHD_Connection* c, Ctx& ctx, const Reply& reply);
    static std::string clientIp(const HttpServer& self, MHD_Connection* c);
};

HttpServer::HttpServer(Service& service, const Config& config) : service_(service), config_(config) {}

HttpServer::~HttpServer() { stop(); }

// Yields the address that the service uses as key for its per-client limits. X-Real-IP counts only
// when the direct peer is listed in trustedProxies; from other peers the header is ignored, since
// a client could put anything there. 45 characters is the longest address INET6_ADDRSTRLEN has
// room for.
std::string HttpServer::Impl::clientIp(const HttpServer& self, MHD_Connection* c)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        const sockaddr* sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    }
    std::string peer = buf;
    const auto& trusted = self.config_.trustedProxies;
    if (std::find(trusted.begin(), trusted.end(), peer) != trusted.end()) {
        const char* real = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Real-IP");
        if (real && *real && std::strlen(real) <= 45)
            return real;
    }
    return peer;
}

// Called by the post processor during MHD_post_process, possibly many times per part. Photo data
// goes straight to the scratch file and text parts to bodyFields. MHD_NO stops the parsing, which
// access turns into a 400.
MHD_Result HttpServer::Impl::postField(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                                       const char*, const char* data, uint64_t, size_t size)
{
    auto& ctx = *static_cast<Ctx*>(cls);
    if (!key)
        return MHD_YES;
    if (std::strcmp(key, "photo") == 0 || filename) {
        if (std::strcmp(key, "photo") != 0)
            return MHD_YES; // other files are ignored
        if (ctx.fd < 0)
            return MHD_NO;
        ctx.photoBytes += int64_t(size);
        std::size_t done = 0;
        while (done < size) {
            // write may take fewer bytes than offered, so the loop goes on from done until the
            // whole chunk is stored.
            const ssize_t n = ::write(ctx.fd, data + done, size - done);
            if (n <= 0)
                return MHD_NO;
            done += std::size_t(n);
        }
        return MHD_YES;
    }
    auto& fields = ctx.bodyFields;
    // The lookup creates the entry before the count is checked: 32 distinct names pass, and a 33rd
    // makes size() 33 and is refused. Later chunks of the same part find their entry and are
    // appended.
    std::string& v = fields[key];
    if (fields.size() > kMaxFields || v.size() + size > kMaxFieldBytes)
        return MHD_NO;
    v.append(data, size);
    return MHD_YES;
}

// Builds and queues the one response of a request, either a photo file or JSON stamped with the
// service's clock.
MHD_Result HttpServer::Impl::answer(HttpServer& self, MHD_Connection* c, Ctx& ctx, const Reply& reply)
{
    ctx.answered = true;
    MHD_Response* resp = nullptr;
    int status = reply.status;
    if (reply.photo) {
        const char* inm = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
        // The service supplies the tag with its quotes, so the header is compared as it stands. A
        // match sends an empty 304; anything else, a list of tags included, gets the full picture.
        if (inm && reply.photo->etag == inm) {
            status = MHD_HTTP_NOT_MODIFIED;
            resp = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        } else {
            const int fd = ::open(reply.photo->path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) {
                resp = MHD_create_response_from_fd64(uint64_t(st.st_size), fd); // takes the descriptor
                MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
            } else {
                if (fd >= 0)
                    ::close(fd);
                // The photo can be deleted between the service's check and this open. The
                // substitute reply has no photo, so the nested call takes the JSON branch and goes
                // no deeper.
                return answer(self, c, ctx, fail(404, "Foto nicht gefunden."));
            }
        }
        MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, reply.photo->etag.c_str());
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "private, max-age=86400");
    } else {
        json body = reply.body;
        body["now_ms"] = self.service_.nowMs();
        // With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
        // default handler would throw, here inside a C callback.
        const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
        // text dies with this block while the response is sent later, hence the copy.
        resp = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    if (ctx.early) // the rest of the body is not read: do not reuse the connection
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result rc = MHD_queue_response(c, unsigned(status), resp);
    // Drops only this function's reference; a queued response is kept alive by the connection
    // until it is sent.
    MHD_destroy_response(resp);
    if (self.config_.accessLog) {
        const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - ctx.started).count();
        std::fprintf(stderr, "%s %s %d %.1fms\n", ctx.req.clientIp.c_str(), ctx.logName.c_str(), status, ms);
    }
    return rc;
}

// Runs once when the headers are in, once for each body chunk, and once more with *dataSize at 0.
// libmicrohttpd takes a response only before or after the body, so a refusal in the middle is
// parked in early and sent by the closing call.
MHD_Result HttpServer::Impl::access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                    const char* data, size_t* dataSize, void** conCls)
{
    auto& self = *static_cast<HttpServer*>(cls);
    auto* ctx = static_cast<Ctx*>(*conCls);
    if (!ctx) {
        ctx = new Ctx;
        *conCls = ctx;
        const std::string path = url ? url : "";
        const std::string& base = self.config_.basePath;
        if (path == base + "api.php")
            ctx->route = Route::Api;
        else if (path == base + "photo.php")
            ctx->route = Route::Photo;
        Request& req = ctx->req;
        req.isPost = std::strcmp(method, "POST") == 0;
        req.clientIp = clientIp(self, c);
        // The returned count includes the argument at which collectField stopped and repeated
        // names too, so a 33rd argument is noticed either way.
        if (MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &collectField, &req.fields) > int(kMaxFields)) {
            ctx->logName = "?";
            return answer(self, c, *ctx, fail(400, "Zu viele Felder in der Anfrage."));
        }
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Device-Token"))
            req.deviceToken = v;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Admin-Token"))
            req.adminToken = v;

        if (ctx->route == Route::NotFound) {
            ctx->logName = "-";
            return answer(self, c, *ctx, fail(404, "Nicht gefunden."));
        }
        if (ctx->route == Route::Photo) {
            ctx->logName = "photo";
            return answer(self, c, *ctx, self.service_.photo(req.field("id"), req.field("t")));
        }
        req.action = req.fields.count("action") ? req.fields["action"] : std::string();
        // The action travels in its own member, so handlers see only real parameters in fields.
        req.fields.erase("action");
        ctx->logName = safeName(req.action);
        // Everything but an upload is answered from query and headers alone; a body sent along
        // does not reach req.fields.
        if (!(req.isPost && Service::isUploadAction(req.action)))
            return answer(self, c, *ctx, self.service_.handle(req));

        // An upload: refuse what can be refused before reading the body.
        const int64_t cap = self.service_.config().uploadMaxBytes;
        if (const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(len, &end, 10);
            // end == len means the header held no digits. With a cap of 10,000,000 bytes, lengths
            // up to 10,065,536 pass. A chunked body has no such header and is caught by the
            // running count further down.
            if (end == len || n > uint64_t(cap + kMultipartSlack)) {
                ctx->early = fail(413, "Das Foto ist zu groß.");
                return answer(self, c, *ctx, *ctx->early);
            }
        }
        if (auto refused = self.service_.precheckUpload(req)) {
            ctx->early = *refused;
            return answer(self, c, *ctx, *ctx->early);
        }
        // Returns null when the content type is not a form encoding it can parse.
        ctx->pp = MHD_create_post_processor(c, 64 * 1024, &postField, ctx);
        if (!ctx->pp) {
            ctx->early = fail(400, "Erwartet wird ein Foto als multipart/form-data.");
            return answer(self, c, *ctx, *ctx->early);
        }
        ctx->tmpPath = self.service_.uploadScratchDir() + "/upload-XXXXXX";
        // mkostemp writes the real name over the X characters in place, so tmpPath is the file's
        // name from here on. On failure it is cleared to keep the destructor from unlinking the
        // bare template.
        ctx->fd = ::mkostemp(ctx->tmpPath.data(), O_CLOEXEC);
        if (ctx->fd < 0) {
            ctx->tmpPath.clear();
            ctx->early = fail(500, "Interner Fehler – bitte später erneut versuchen.");
            return answer(self, c, *ctx, *ctx->early);
        }
        return MHD_YES;
    }

    if (*dataSize) {
        // Setting *dataSize to 0 reports the chunk as consumed; otherwise the same bytes would be
        // offered again.
        const size_t n = *dataSize;
        *dataSize = 0;
        ctx->bodyBytes += int64_t(n);
        const int64_t cap = self.service_.config().uploadMaxBytes;
        if (ctx->answered || ctx->early) {
            // Refused already: drain a little more so the client can read the
            // answer, then hang up on anyone who keeps sending.
            return ctx->bodyBytes > 2 * cap ? MHD_NO : MHD_YES;
        }
        if (ctx->bodyBytes > cap + kMultipartSlack) {
            ctx->early = fail(413, "Das Foto ist zu groß.");
            return MHD_YES;
        }
        // The photo is measured after the chunk is written, so the file can exceed the cap by at
        // most one chunk before the rest is drained.
        if (MHD_post_process(ctx->pp, data, n) != MHD_YES)
            ctx->early = fail(400, "Der Inhalt der Anfrage ist nicht lesbar.");
        else if (ctx->photoBytes > cap)
            ctx->early = fail(413, "Das Foto ist zu groß.");
        return MHD_YES;
    }

    if (ctx->answered)
        return MHD_YES;
    if (ctx->early)
        return answer(self, c, *ctx, *ctx->early);
    // The parser goes first because it may still call postField, which needs the descriptor and
    // bodyFields. Resetting both members keeps the destructor from releasing them again.
    if (ctx->pp) {
        MHD_destroy_post_processor(ctx->pp);
        ctx->pp = nullptr;
    }
    ::close(ctx->fd);
    ctx->fd = -1;
    // Text parts of the body win over query fields of the same name.
    for (auto& [k, v] : ctx->bodyFields)
        ctx->req.fields[k] = std::move(v);
    // Without photo bytes uploadPath stays unset, and prepareUpload reports the photo as missing.
    if (ctx->photoBytes > 0) {
        ctx->req.uploadPath = ctx->tmpPath;
        ctx->req.uploadSize = ctx->photoBytes;
    }
    return answer(self, c, *ctx, self.service_.handle(ctx->req));
}

// Called when a request ends for whatever reason, dropped connections included.
void HttpServer::Impl::completed(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode)
{
    delete static_cast<Ctx*>(*conCls);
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
    // The address option takes precedence over the port argument. Worker threads may call access
    // before this returns, so the service must be ready by then.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ERROR_LOG, port, nullptr, nullptr, &Impl::access, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
        MHD_OPTION_THREAD_POOL_SIZE, unsigned(config_.httpThreads),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(config_.connectionTimeoutSeconds),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(config_.perIpConnectionLimit),
        MHD_OPTION_CONNECTION_LIMIT, 4000u,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, this,
        MHD_OPTION_END);
    if (!daemon_) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

uint16_t HttpServer::port() const
{
    if (!daemon_)
        return 0;
    // Asks the daemon for the bound port, which differs from the requested one when that was 0.
    const auto* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

void HttpServer::stop()
{
    if (daemon_) {
        // Waits for the worker threads to finish, so no callback uses this object afterwards.
        // Clearing daemon_ makes a second stop, such as the one from the destructor, do nothing.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

} // namespace zelvo
