// The HTTP front on its own, in-process on loopback: static files, deferred
// and streamed replies, with a router built for the test.
#include "HttpClient.h"
#include "http/HttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

using namespace zelvo;
using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A folder with a site in "web" and a secret beside it.
struct Site {
    fs::path root;
    Site()
    {
        char tmpl[] = "/tmp/zelvo-http-XXXXXX";
        root = ::mkdtemp(tmpl);
        writeText(root / "secret.txt", "not for visitors");
        writeText(root / "web/index.html", "<!doctype html>");
        writeText(root / "web/assets/app.1a2b.js", "console.log(1)");
        writeText(root / "web/assets/style.CSS", "body{}");
        writeText(root / "web/logo.svg", "<svg/>");
        writeText(root / "web/data.bin", "\x01\x02");
        fs::create_symlink(root / "secret.txt", root / "web/leak.txt");
        fs::create_symlink("../secret.txt", root / "web/assets/up.txt");
        fs::create_symlink("index.html", root / "web/home.html"); // stays inside: fine
    }
    ~Site() { fs::remove_all(root); }
};

// A server on a free loopback port with one worker thread, so that a parked
// request would block everything else if it held its worker.
struct Served {
    Router router;
    HttpServer server;
    explicit Served(std::unique_ptr<StaticFiles> site = {})
        : router("/zelvo/", std::move(site)), server(router, [] { return int64_t(42); }, options())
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

} // namespace

TEST(Http, StaticFilesCarryTheirTypeAndTheCallersCaching)
{
    Site site;
    Served s(std::make_unique<StaticFiles>((site.root / "web").string(), [](std::string_view rel, const Request&) {
        return rel.starts_with("assets/") ? std::string("public, max-age=31536000, immutable") : std::string("no-cache");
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
        {"/zelvo/assets/app.1a2b.js", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable", "console.log(1)"},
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
}

TEST(Http, StaticPathsStayInsideTheSiteFolder)
{
    Site site;
    Served s(std::make_unique<StaticFiles>((site.root / "web").string(), nullptr));
    const int port = s.start();
    for (const char* target : {"/zelvo/../secret.txt", "/zelvo/%2e%2e/secret.txt", "/zelvo/assets/../../secret.txt",
                               "/zelvo/assets/%2E%2E/%2E%2E/secret.txt", "/zelvo/..%2fsecret.txt", "/zelvo//etc/passwd",
                               "/zelvo/leak.txt", "/zelvo/assets/up.txt", "/zelvo/assets", "/zelvo/assets/",
                               "/zelvo/./index.html", "/zelvo/missing.html", "/secret.txt", "/zelvo/..\\secret.txt"}) {
        HttpClient c(port);
        const auto r = c.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("not for visitors"), std::string::npos) << target;
    }
}

TEST(Http, ADeferredReplyArrivesWhileOthersAreServed)
{
    Served s;
    std::promise<Respond> parked;
    s.router.addDeferred(Method::Get, "pay", [&](const Request&, Respond respond) { parked.set_value(std::move(respond)); });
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
        s.router.addDeferred(Method::Get, "pay", [&](const Request&, Respond later) { parked.set_value(std::move(later)); });
        const int port = s.start();
        auto waiting = std::async(std::launch::async, [port] { return HttpClient(port).get(apiTarget("pay")); });
        respond = parked.get_future().get();
        s.server.stop();
        r = waiting.get();
    }
    EXPECT_EQ(r.status, 503);
    respond(Reply{}); // after the server is gone: nothing happens, nothing crashes
}

TEST(Http, AStreamedReplyIsWrittenAsItIsRead)
{
    Served s;
    constexpr std::size_t kTotal = 300 * 1000;
    int calls = 0;
    // Of unknown length (sent chunked) and of a length known ahead.
    const auto streamed = [&calls](std::optional<uint64_t> size) {
        return [&calls, size](const Request&) {
            auto stream = std::make_shared<StreamReply>();
            stream->contentType = "application/zip";
            stream->size = size;
            stream->headers["Content-Disposition"] = "attachment; filename=\"fotos.zip\"";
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
    // Each twice on one connection: nothing of an answer is left over for the next.
    HttpClient c(s.start());
    for (const std::string action : {"zip", "sized", "zip", "sized"}) {
        calls = 0;
        const auto r = c.get(apiTarget(action));
        EXPECT_EQ(r.status, 200) << action;
        EXPECT_EQ(r.header("content-type"), "application/zip") << action;
        EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"fotos.zip\"") << action;
        EXPECT_EQ(r.header("transfer-encoding"), action == "zip" ? "chunked" : "") << action;
        EXPECT_TRUE(r.body == expected) << action << ": got " << r.body.size() << " bytes";
        EXPECT_GT(calls, 2) << action << ": read in pieces, not all at once";
    }
}

TEST(Http, AFailingUploadCheckIsAnErrorNotACrash)
{
    Served s;
    s.router.addUpload(
        "upload", [](const Request&) { return Reply{}; },
        [](const Request&) -> std::optional<Reply> { throw std::runtime_error("database is locked"); });
    HttpClient c(s.start());
    const std::string body = multipartBody("b0undary", {}, {0xFF, 0xD8, 0xFF, 0xD9});
    const auto r = c.request("POST", apiTarget("upload"), {{"Content-Type", "multipart/form-data; boundary=b0undary"}}, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Interner Fehler – bitte später erneut versuchen.");
    HttpClient again(s.server.port());
    EXPECT_EQ(again.get(apiTarget("upload")).status, 405) << "still serving";
}
