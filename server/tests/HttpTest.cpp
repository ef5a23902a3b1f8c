// The HTTP front on its own, in-process on loopback: static files, deferred
// and streamed replies, with a router built for the test.
#include "HttpClient.h"
#include "TempDir.h"
#include "http/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, because ofstream does not. The stream is a temporary, so
// the text is written and the file closed when the statement ends.
void writeText(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A folder with a site in "web" and a secret beside it.
struct Site {
    testdir::TempDir scratch{"zelvo-http"};
    fs::path root = scratch.path();
    Site()
    {
        writeText(root / "secret.txt", "not for visitors");
        writeText(root / "web/index.html", "<!doctype html>");
        writeText(root / "web/assets/app.1a2b.js", "console.log(1)");
        writeText(root / "web/assets/style.CSS", "body{}");
        writeText(root / "web/logo.svg", "<svg/>");
        writeText(root / "web/data.bin", "\x01\x02");
        fs::create_symlink(root / "secret.txt", root / "web/leak.txt");
        fs::create_symlink("../secret.txt", root / "web/assets/up.txt");
        fs::create_symlink("index.html", root / "web/home.html"); // stays inside: fine
        // More than a socket buffer holds (4 MiB at most here): sent in pieces.
        big.resize(8 * 1024 * 1024);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = char((i * 2654435761u) >> 13);
        std::ofstream(root / "web/big.bin", std::ios::binary) << big;
    }
    std::string big;
};

// A server on a free loopback port with one worker thread, so that a parked
// request would block everything else if it held its worker.
struct Served {
    Router router;
    HttpServer server;
    explicit Served(std::unique_ptr<StaticFiles> site = {}, HttpOptions o = options())
        : router("/zelvo/", std::move(site)), server(
                                                  router, [] { return int64_t(42); }, std::move(o))
    {
    }
    static HttpOptions options()
    {
        HttpOptions o;
        o.threads = 1;
        o.accessLog = false;
        o.scratchDir = "/tmp";
        return o;
    }
    int start()
    {
        std::string error;
        EXPECT_TRUE(server.start("127.0.0.1", 0, error)) << error;
        return server.port();
    }
};

// One answer read off a raw socket: its head, and the body its
// Content-Length announces unless it answers a HEAD.
struct RawAnswer {
    // Stays 0 when no complete head arrives, so a comparison with any expected status fails.
    int status = 0;
    std::string head;
    std::string body;
};

// buf holds what was received beyond the current answer, so the same string has to be passed again
// for the next answer on that connection. toHead is for answers whose head is not followed by a
// body.
RawAnswer readAnswer(int fd, std::string& buf, bool toHead = false)
{
    RawAnswer a;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // True means only that reading may go on: when 100 ms pass without data nothing is appended,
    // and the loops below ask again until the deadline. False stands for the deadline, an error or
    // the end of the stream.
    const auto fill = [&] {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0)
            return false;
        char tmp[65536];
        const ssize_t n = (p.revents & POLLIN) ? ::recv(fd, tmp, sizeof tmp, 0) : 0;
        if (n < 0 || ((p.revents & POLLIN) && n == 0))
            return false;
        buf.append(tmp, std::size_t(n));
        return true;
    };
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return a;
    a.head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    const auto cl = a.head.find("Content-Length: ");
    // stoul stops at the line end behind the number. An answer to HEAD announces the length of a
    // body that is not sent, and waiting for it would take up the next answer or run into the
    // deadline.
    const std::size_t length = cl == std::string::npos || toHead ? 0 : std::stoul(a.head.substr(cl + 16));
    while (buf.size() < length)
        if (!fill())
            return a;
    a.body = buf.substr(0, length);
    // Removes exactly this answer, so whatever follows stays at the start of buf.
    buf.erase(0, length);
    return a;
}

} // namespace

TEST(Http, StaticFilesCarryTheirTypeAndTheCallersCaching)
{
    Site site;
    Served s(std::make_unique<StaticFiles>((site.root / "web").string(), [](std::string_view rel, const Request&) {
        return rel.starts_with("assets/") ? std::string("public, max-age=31536000, immutable")
                                          : std::string("no-cache");
    }));
    HttpClient c(s.start());
    const struct {
        const char* target;
        const char* type;
        const char* cache;
        const char* body;
    } cases[] = {
        {"/zelvo/", "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
        {"/zelvo/index.html", "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
        {"/zelvo/assets/app.1a2b.js", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
         "console.log(1)"},
        {"/zelvo/assets/style.CSS", "text/css; charset=utf-8", "public, max-age=31536000, immutable", "body{}"},
        {"/zelvo/logo.svg", "image/svg+xml", "no-cache", "<svg/>"},
        {"/zelvo/data.bin", "application/octet-stream", "no-cache", "\x01\x02"},
        {"/zelvo/home.html", "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
    };
    for (const auto& k : cases) {
        const auto r = c.get(k.target);
        EXPECT_EQ(r.status, 200) << k.target;
        EXPECT_EQ(r.header("content-type"), k.type) << k.target;
        EXPECT_EQ(r.header("cache-control"), k.cache) << k.target;
        EXPECT_EQ(r.body, k.body) << k.target;
    }
    const auto first = c.get("/zelvo/logo.svg");
    ASSERT_FALSE(first.header("etag").empty());
    EXPECT_EQ(c.get("/zelvo/logo.svg", {{"If-None-Match", first.header("etag")}}).status, 304);

    // A large file goes out whole however the socket takes it, twice on one
    // connection; a HEAD gives its length and nothing else, so the answer
    // after it on the same connection starts where it should.
    for (int i = 0; i < 2; ++i) {
        const auto r = c.get("/zelvo/big.bin");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == site.big) << "got " << r.body.size() << " bytes";
    }
    const int fd = connectTo(s.server.port());
    ASSERT_TRUE(
        sendAll(fd, "HEAD /zelvo/big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /zelvo/logo.svg HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string buf;
    const RawAnswer head = readAnswer(fd, buf, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("\r\nContent-Length: " + std::to_string(site.big.size()) + "\r\n"), std::string::npos)
        << head.head;
    const RawAnswer next = readAnswer(fd, buf);
    EXPECT_EQ(next.status, 200) << next.head;
    EXPECT_EQ(next.body, "<svg/>");
    ::close(fd);
}

// The head of an answer waits for the body to fill its packet; with no
// body to come it must not wait, or the kernel holds it back for 200 ms.
TEST(Http, AnEmptyBodyIsNotHeldBack)
{
    Site site;
    writeText(site.root / "web/empty.txt", "");
    Served s(std::make_unique<StaticFiles>((site.root / "web").string(), nullptr));
    s.router.any("nothing", [](const Request&) {
        Reply r;
        r.stream = std::make_shared<StreamReply>();
        r.stream->size = 0;
        r.stream->read = [](uint64_t, char*, std::size_t) -> ssize_t { return StreamReply::kEnd; };
        return r;
    });
    HttpClient c(s.start());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        for (const std::string& target : {std::string("/zelvo/empty.txt"), apiTarget("nothing")}) {
            const auto r = c.get(target);
            EXPECT_EQ(r.status, 200) << target;
            EXPECT_EQ(r.header("content-length"), "0") << target;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), 600) << "ms for six answers";
}

TEST(Http, StaticPathsStayInsideTheSiteFolder)
{
    Site site;
    Served s(std::make_unique<StaticFiles>((site.root / "web").string(), nullptr));
    const int port = s.start();
    // Covers climbing with plain and with percent-encoded dots, an encoded slash, a second slash
    // that could start an absolute path, links, folders, a path outside the prefix and a
    // backslash.
    for (const char* target : {"/zelvo/../secret.txt", "/zelvo/%2e%2e/secret.txt", "/zelvo/assets/../../secret.txt",
                               "/zelvo/assets/%2E%2E/%2E%2E/secret.txt", "/zelvo/..%2fsecret.txt", "/zelvo//etc/passwd",
                               "/zelvo/leak.txt", "/zelvo/assets/up.txt", "/zelvo/assets", "/zelvo/assets/",
                               "/zelvo/./index.html", "/zelvo/missing.html", "/secret.txt", "/zelvo/..\\secret.txt"}) {
        HttpClient c(port);
        const auto r = c.get(target);
        // A refused path gets the same 404 as a missing file, so the status does not show whether
        // something exists there.
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("not for visitors"), std::string::npos) << target;
    }
}

TEST(Http, ADeferredReplyArrivesWhileOthersAreServed)
{
    Served s;
    std::promise<Respond> parked;
    s.router.addDeferred(Method::Get, "pay",
                         [&](const Request&, Respond respond) { parked.set_value(std::move(respond)); });
    s.router.any("health", [](const Request&) { return Reply{200, nlohmann::json{{"version", "t"}}, {}, {}}; });
    const int port = s.start();

    auto waiting = std::async(std::launch::async, [port] { return HttpClient(port).get(apiTarget("pay")); });
    auto respondLater = parked.get_future();
    ASSERT_EQ(respondLater.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Respond respond = respondLater.get();

    // The only worker thread is free: other requests are answered meanwhile.
    HttpClient other(port);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(other.get(apiTarget("health")).status, 200);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    respond(Reply{201, nlohmann::json{{"paid", true}}, {}, {}});
    respond(Reply{500, nlohmann::json{{"twice", true}}, {}, {}}); // a second answer is dropped
    const auto r = waiting.get();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.json()["paid"], true);
    EXPECT_EQ(r.json()["now_ms"], 42);
}

TEST(Http, StoppingAnswersParkedRequests)
{
    std::promise<Respond> parked;
    Respond respond;
    HttpResponse r;
    {
        Served s;
        s.router.addDeferred(Method::Get, "pay",
                             [&](const Request&, Respond later) { parked.set_value(std::move(later)); });
        const int port = s.start();
        auto waiting = std::async(std::launch::async, [port] { return HttpClient(port).get(apiTarget("pay")); });
        respond = parked.get_future().get();
        s.server.stop();
        r = waiting.get();
    }
    EXPECT_EQ(r.status, 503);
    respond(Reply{}); // after the server is gone: nothing happens, nothing crashes
}

// An upload's handler runs on a thread of its own; the router it runs
// against goes with the server.
TEST(Http, StoppingWaitsForAnUploadsHandler)
{
    std::promise<void> entered;
    std::atomic<bool> finished = false;
    std::future<HttpResponse> uploading;
    {
        Served s;
        s.router.addUpload(
            "upload",
            [&](const Request&) {
                entered.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a synced write, a database lock
                finished = true;
                return Reply{201, nlohmann::json::object(), {}, {}};
            },
            nullptr);
        const int port = s.start();
        uploading = std::async(std::launch::async, [port] {
            return HttpClient(port).request("POST", apiTarget("upload"),
                                            {{"Content-Type", "multipart/form-data; boundary=b0undary"}},
                                            multipartBody("b0undary", {}, {0xFF, 0xD8, 0xFF, 0xD9}));
        });
        entered.get_future().wait();
        s.server.stop();
        EXPECT_TRUE(finished) << "stop() returned while the handler still ran";
    }
    EXPECT_EQ(uploading.get().status, 503);
}

TEST(Http, AStreamedReplyIsWrittenAsItIsRead)
{
    Served s;
    static constexpr std::size_t kTotal = 300 * 1000;
    int calls = 0;
    // Of unknown length (sent chunked) and of a length known ahead.
    const auto streamed = [&calls](std::optional<uint64_t> size) {
        return [&calls, size](const Request&) {
            auto stream = std::make_shared<StreamReply>();
            stream->contentType = "application/zip";
            stream->size = size;
            stream->headers["Content-Disposition"] = "attachment; filename=\"fotos.zip\"";
            // Is given the position in the whole content and the room in buf, and returns how many
            // bytes it wrote. A position at or past the end gives kEnd, which is how a reply of
            // unknown length finishes.
            stream->read = [&calls](uint64_t offset, char* buf, std::size_t max) -> ssize_t {
                ++calls;
                if (offset >= kTotal)
                    return StreamReply::kEnd;
                const std::size_t n = std::min(max, std::size_t(kTotal - offset));
                for (std::size_t i = 0; i < n; ++i)
                    buf[i] = char('a' + (offset + i) % 26);
                return ssize_t(n);
            };
            Reply r;
            r.stream = stream;
            return r;
        };
    };
    s.router.any("zip", streamed(std::nullopt));
    s.router.any("sized", streamed(kTotal));
    std::string expected(kTotal, ' ');
    for (std::size_t i = 0; i < kTotal; ++i)
        expected[i] = char('a' + i % 26);
    // The middle third as stretches of a file, sent by sendfile between
    // blocks that read() gives.
    const Site site;
    writeText(site.root / "stream.bin", expected);
    // Stays open until all requests are done, because each span hands out this descriptor.
    const int file = ::open((site.root / "stream.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int spans = 0;
    s.router.any("spans", [&](const Request& r) {
        Reply reply = streamed(kTotal)(r);
        reply.stream->span = [&spans, file](uint64_t offset, std::size_t max) -> std::optional<StreamReply::FileSpan> {
            // Covers positions 100,000 up to but not including 200,000. Outside them nullopt sends
            // the server back to read().
            if (offset < kTotal / 3 || offset >= 2 * kTotal / 3)
                return std::nullopt;
            ++spans;
            // The file holds the whole content, so the position in the reply is also the position
            // in the file. The length is cut at 200,000: from 190,000 with room for 65,536 only
            // 10,000 bytes are offered.
            return StreamReply::FileSpan{file, offset, std::min<std::size_t>(max, 2 * kTotal / 3 - offset)};
        };
        return reply;
    });
    // Each twice on one connection: nothing of an answer is left over for the next.
    HttpClient c(s.start());
    for (const std::string action : {"zip", "sized", "spans", "zip", "sized", "spans"}) {
        // Set back for each request, so the counts below belong to this answer alone.
        calls = 0;
        spans = 0;
        const auto r = c.get(apiTarget(action));
        EXPECT_EQ(r.status, 200) << action;
        EXPECT_EQ(r.header("content-type"), "application/zip") << action;
        EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"fotos.zip\"") << action;
        EXPECT_EQ(r.header("transfer-encoding"), action == "zip" ? "chunked" : "") << action;
        EXPECT_TRUE(r.body == expected) << action << ": got " << r.body.size() << " bytes";
        EXPECT_GT(calls, 2) << action << ": read in pieces, not all at once";
        // Also makes sure that the other two actions do not touch the file.
        EXPECT_EQ(spans > 0, action == "spans") << action;
    }
    ::close(file);
}

TEST(Http, AFailingUploadCheckIsAnErrorNotACrash)
{
    Served s;
    s.router.addUpload(
        "upload", [](const Request&) { return Reply{}; },
        [](const Request&) -> std::optional<Reply> { throw std::runtime_error("database is locked"); });
    HttpClient c(s.start());
    const std::string body = multipartBody("b0undary", {}, {'a', 'b', 'c', 'd'});
    const auto r =
        c.request("POST", apiTarget("upload"), {{"Content-Type", "multipart/form-data; boundary=b0undary"}}, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Interner Fehler – bitte später erneut versuchen.");
    HttpClient again(s.server.port());
    EXPECT_EQ(again.get(apiTarget("upload")).status, 405) << "still serving";
}

TEST(Http, AnUploadThatAsksIsToldToContinueUnlessItIsRefusedAtOnce)
{
    Served s;
    s.router.addUpload(
        "upload",
        [](const Request& r) {
            return Reply{200, nlohmann::json{{"bytes", r.uploadSize}}, {}, {}};
        },
        [](const Request& r) -> std::optional<Reply> {
            if (r.field("refuse"))
                return errorReply(403, "Nein.");
            return std::nullopt;
        });
    const int port = s.start();
    const std::string body = multipartBody("b0undary", {}, {'a', 'b', 'c', 'd'});
    const auto head = [&](const std::string& target) {
        return "POST " + target +
            " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
            "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
    };
    // The client sends the body only after the interim answer (curl does so
    // for large uploads, else it waits a second).
    int fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, head(apiTarget("upload"))));
    std::string buf;
    EXPECT_EQ(readAnswer(fd, buf, true).status, 100);
    ASSERT_TRUE(sendAll(fd, body));
    const RawAnswer filed = readAnswer(fd, buf);
    EXPECT_EQ(filed.status, 200) << filed.head;
    EXPECT_EQ(nlohmann::json::parse(filed.body, nullptr, false)["bytes"], 4) << filed.body;
    ::close(fd);

    fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, head(apiTarget("upload", {{"refuse", "1"}}))));
    buf.clear();
    const RawAnswer refused = readAnswer(fd, buf);
    EXPECT_EQ(refused.status, 403) << refused.head;
    EXPECT_NE(refused.head.find("Connection: close"), std::string::npos) << refused.head;
    ::close(fd);
}

// A parked request has no read or write in flight: nothing but the reply
// it waits for may decide when its connection goes, not the time-outs.
TEST(Http, AParkedRequestOutlastsTheTimeOuts)
{
    HttpOptions o = Served::options();
    o.headerTimeoutSeconds = 1;
    o.connectionTimeoutSeconds = 1;
    Served s({}, o);
    constexpr auto kPastTheTimeOuts = std::chrono::milliseconds(1500);
    std::promise<Respond> parked;
    s.router.addDeferred(Method::Get, "pay",
                         [&](const Request&, Respond later) { parked.set_value(std::move(later)); });
    s.router.addUpload(
        "upload",
        [&](const Request& r) {
            std::this_thread::sleep_for(kPastTheTimeOuts); // a filing that waits for the database
            return Reply{201, nlohmann::json{{"bytes", r.uploadSize}}, {}, {}};
        },
        nullptr);
    const int port = s.start();
    // On raw sockets: a client that asks again on a new connection would hide
    // the loss of the first.
    const auto ask = [port](const std::string& request) {
        const int fd = connectTo(port);
        std::string buf;
        const RawAnswer a = sendAll(fd, request) ? readAnswer(fd, buf) : RawAnswer{};
        ::close(fd);
        return a;
    };

    auto paying = std::async(std::launch::async, ask, "GET " + apiTarget("pay") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const Respond respond = parked.get_future().get();
    std::this_thread::sleep_for(kPastTheTimeOuts);
    respond(Reply{201, nlohmann::json{{"paid", true}}, {}, {}});
    const RawAnswer paid = paying.get();
    EXPECT_EQ(paid.status, 201);
    EXPECT_NE(paid.body.find("\"paid\":true"), std::string::npos) << paid.body;

    const std::string body = multipartBody("b0undary", {}, {'a', 'b', 'c', 'd'});
    const RawAnswer filed = ask("POST " + apiTarget("upload") +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(filed.status, 201);
    EXPECT_EQ(nlohmann::json::parse(filed.body, nullptr, false)["bytes"], 4) << filed.body;
}

namespace {

// True when the server has closed fd within timeoutMs.
bool closedWithin(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

} // namespace

// Bodies are owed a pace: at the connection cap the slowest one makes room
// for a newcomer, and once their grace is over slow ones are cut.
TEST(Http, TheSlowestBodyMakesRoomAndSlowBodiesAreCut)
{
    HttpOptions o = Served::options();
    o.maxConnections = 8;
    o.perIpConnectionLimit = 0;
    o.bodyGraceSeconds = 2;
    o.bodyMinBytesPerSecond = 1024;
    Served s({}, o);
    s.router.addForm("form", [](const Request& r) {
        Reply reply;
        reply.body = nlohmann::json{{"size", r.field("f") ? r.field("f")->size() : 0}};
        return reply;
    });
    s.router.any("ping", [](const Request&) { return Reply{}; });
    const int port = s.start();
    const std::string head = "POST " + apiTarget("form") +
        " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 1002\r\n\r\nf=";
    // Eight bodies under way, the first one slowest (nothing yet), each
    // further one 100 bytes ahead of the one before.
    std::vector<int> bodies;
    for (int i = 0; i < 8; ++i) {
        bodies.push_back(connectTo(port));
        ASSERT_GE(bodies.back(), 0);
        ASSERT_TRUE(sendAll(bodies.back(), head + std::string(std::size_t(i) * 100, 'a')));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    HttpClient fresh(port, {}, 3000);
    EXPECT_EQ(fresh.get(apiTarget("ping")).status, 200);
    EXPECT_TRUE(closedWithin(bodies[0], 1000)) << "the slowest made room";
    for (std::size_t i = 1; i < bodies.size(); ++i)
        EXPECT_FALSE(closedWithin(bodies[i], 0)) << i;
    // A body that comes at once is read and answered meanwhile.
    EXPECT_EQ(fresh
                  .request("POST", apiTarget("form"), {{"Content-Type", "application/x-www-form-urlencoded"}},
                           "f=" + std::string(1000, 'b'))
                  .json()["size"],
              1000);
    // 2 s of grace and a byte buys a millisecond: at most 700 bytes sent,
    // so all are cut before 2.7 s, long before the 30 s connection time-out.
    int cut = 0;
    for (std::size_t i = 1; i < bodies.size(); ++i)
        cut += closedWithin(bodies[i], 2500);
    EXPECT_EQ(cut, 7);
    for (int fd : bodies)
        ::close(fd);
}
