// The web gallery's server side against real server processes: the pages
// and assets with their headers, where the program finds them, and
// gallery_zip (contents, refusals, a deletion while it streams).
#include "Stand.h"
#include "TempDir.h"
#include "ZipCheck.h"

#include <libdeflate.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMin = 60 * 1000;
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string bigScript()
{
    std::string s;
    for (int i = 0; i < 300; ++i)
        s += "export const line" + std::to_string(i) + " = 'Galerie " + std::to_string(i * 7) + "';\n";
    return s;
}

void writeFile(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Noise does not compress: a JPEG of about 2 MB at 1000 x 1000.
Bytes noiseJpeg(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> rgb(std::size_t(w) * std::size_t(h) * 3);
    for (auto& c : rgb)
        c = static_cast<unsigned char>(rng());
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, 95, 0);
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// A gallery folder of our own (the real page lives in server/web/gallery),
// with a secret beside it that must never be served.
struct SiteFixture {
    fs::path root = testdir::make("zelvo-test").string();
    fs::path web = root / "web";
    SiteFixture()
    {
        writeFile(root / "secret.txt", "not for visitors");
        writeFile(web / "index.html", "<!doctype html><title>Galerie</title>");
        writeFile(web / "assets/app.3f9c2a1b.js", "export const v = 1;");
        writeFile(web / "assets/app.js", "export const v = 0;");
        writeFile(web / "assets/style.7.css", "body{background:#000}");
        writeFile(web / "assets/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        writeFile(web / "assets/big.2.js", bigScript());
        writeFile(web / "api.php", "a file must not shadow the API");
        fs::create_symlink(root / "secret.txt", web / "leak.txt");
        fs::create_symlink("../../secret.txt", web / "assets/up.txt");
    }
    ~SiteFixture() { removeTree(root.string()); }
};

std::string gunzip(const std::string& gz)
{
    std::string out(1 << 20, '\0');
    std::size_t n = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto rc = libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &n);
    libdeflate_free_decompressor(d);
    return rc == LIBDEFLATE_SUCCESS ? out.substr(0, n) : std::string("not gzip");
}

class Web : public StandTest {
protected:
    std::string extraConfig() const override
    {
        return "[web]\ndir = \"" + site.web.string() + "\"\n[uploads]\nper_device_per_minute = 1000\n";
    }

    HttpResponse zip(const std::string& token) { return client->get(apiTarget("gallery_zip", {{"token", token}})); }

    int64_t archivedRoundId()
    {
        const auto groups = admin("admin_archive").json()["groups"];
        return groups.empty() ? 0 : groups[0]["id"].get<int64_t>();
    }

    SiteFixture site;
};

TEST_F(Web, PagesAndAssetsCarryTypeCachingAndTheStrictPolicy)
{
    const struct {
        const char* target;
        const char* type;
        const char* cache;
        const char* body;
    } cases[] = {
        {"/zelvo/", "text/html; charset=utf-8", "no-cache", "<!doctype html><title>Galerie</title>"},
        {"/zelvo/?utm=qr", "text/html; charset=utf-8", "no-cache", "<!doctype html><title>Galerie</title>"},
        {"/zelvo/index.html", "text/html; charset=utf-8", "no-cache", "<!doctype html><title>Galerie</title>"},
        {"/zelvo/assets/app.3f9c2a1b.js", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
         "export const v = 1;"},
        {"/zelvo/assets/app.js?v=7", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
         "export const v = 0;"},
        {"/zelvo/assets/app.js", "text/javascript; charset=utf-8", "no-cache", "export const v = 0;"},
        {"/zelvo/assets/style.7.css", "text/css; charset=utf-8", "public, max-age=31536000, immutable",
         "body{background:#000}"},
        {"/zelvo/assets/icon.svg", "image/svg+xml", "no-cache", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    };
    for (const auto& c : cases) {
        const auto r = client->get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.header("cache-control"), c.cache) << c.target;
        EXPECT_EQ(r.header("content-security-policy"), kCsp) << c.target;
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << c.target;
        EXPECT_EQ(r.header("cross-origin-opener-policy"), "same-origin") << c.target;
    }
    // A revalidated page costs a 304 that still carries the policy.
    const auto page = client->get("/zelvo/");
    ASSERT_FALSE(page.header("etag").empty());
    const auto again = client->get("/zelvo/", {{"If-None-Match", page.header("etag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.header("content-security-policy"), kCsp);
    // The API and photo.php beside the pages are not files.
    EXPECT_EQ(client->get(apiTarget("health")).json()["version"], "0.1.0");
    EXPECT_EQ(client->get("/zelvo/photo.php?id=1&t=x").status, 404);
}

// Text goes gzipped to a browser that takes it: each form with its own
// validator, both saying they vary by Accept-Encoding; images and tiny
// files as they are.
TEST_F(Web, TextAssetsAreGzippedForWhoeverAcceptsIt)
{
    const std::string target = "/zelvo/assets/big.2.js";
    const std::string plain = bigScript();
    const struct {
        const char* accept;
        bool gzip;
    } cases[] = {
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"br", false},
        {"", false},
        {"gzipped", false},
    };
    std::string gzTag, plainTag;
    for (const auto& c : cases) {
        const auto r = client->get(target, {{"Accept-Encoding", c.accept}});
        ASSERT_EQ(r.status, 200) << c.accept;
        EXPECT_EQ(r.header("vary"), "Accept-Encoding") << c.accept;
        EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8") << c.accept;
        EXPECT_EQ(r.header("content-security-policy"), kCsp) << c.accept;
        if (c.gzip) {
            EXPECT_EQ(r.header("content-encoding"), "gzip") << c.accept;
            EXPECT_LT(r.body.size(), plain.size() / 3) << c.accept;
            EXPECT_EQ(gunzip(r.body), plain) << c.accept;
            gzTag = r.header("etag");
        } else {
            EXPECT_EQ(r.header("content-encoding"), "") << c.accept;
            EXPECT_EQ(r.body, plain) << c.accept;
            plainTag = r.header("etag");
        }
    }
    ASSERT_FALSE(gzTag.empty());
    EXPECT_NE(gzTag, plainTag);
    const auto again = client->get(target, {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzTag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.header("vary"), "Accept-Encoding");
    EXPECT_EQ(client->get(target, {{"If-None-Match", gzTag}}).status, 200) << "the plain form is another";
    EXPECT_EQ(client->get(target, {{"Accept-Encoding", "gzip"}, {"If-None-Match", plainTag}}).status, 200);

    // A changed file is packed afresh.
    writeFile(site.web / "assets/big.2.js", plain + "export const more = 1;\n");
    const auto changed = client->get(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gunzip(changed.body), plain + "export const more = 1;\n");
    EXPECT_NE(changed.header("etag"), gzTag);

    // Tiny files are not worth it.
    const auto tiny = client->get("/zelvo/assets/style.7.css", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(tiny.header("content-encoding"), "");
    EXPECT_EQ(tiny.body, "body{background:#000}");
}

TEST_F(Web, NothingOutsideTheGalleryFolderIsServed)
{
    for (const char* target :
         {"/zelvo/../secret.txt", "/zelvo/%2e%2e/secret.txt", "/zelvo/assets/..%2f..%2fsecret.txt",
          "/zelvo/assets/%2E%2E/%2E%2E/secret.txt", "/zelvo/leak.txt", "/zelvo/assets/up.txt", "/zelvo//etc/passwd",
          "/zelvo/..%5csecret.txt", "/zelvo/assets/", "/secret.txt", "/web/index.html"}) {
        HttpClient c(server.port());
        const auto r = c.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("not for visitors"), std::string::npos) << target;
        EXPECT_TRUE(r.header("content-security-policy").empty()) << target << ": an error is not a page";
    }
}

TEST_F(Web, ANamedFolderThatIsMissingStopsTheServer)
{
    server.stop();
    {
        std::ofstream f(dir + "/zelvo.toml", std::ios::trunc);
        f << "[web]\ndir = \"no-such-folder\"\n";
    }
    ServerProcess s;
    EXPECT_FALSE(s.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"}));
    EXPECT_NE(s.exitCode(), 0);
    EXPECT_NE(s.stderrText().find("no-such-folder"), std::string::npos) << s.stderrText();
}

// Without web.dir the program serves the gallery it ships: beside it in a
// build tree, or under share/ when installed. A copy of the binary in each
// layout proves where it looks.
TEST(WebFolder, TheShippedGalleryIsFoundBesideTheProgram)
{
    const fs::path root = testdir::make("zelvo-test").string();
    const auto demo = runServerCommand({"demo", (root / "stand").string(), "--json"});
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
    const struct {
        const char* layout;
        const char* binary;
        const char* gallery; // empty: none
    } cases[] = {
        {"build tree", "build/server/zelvo-server", "build/server/web/gallery"},
        {"installed", "usr/bin/zelvo-server", "usr/share/zelvo-server/web"},
        {"nothing shipped", "bare/zelvo-server", ""},
    };
    for (const auto& c : cases) {
        const fs::path bin = root / c.binary;
        fs::create_directories(bin.parent_path());
        fs::copy_file(ZELVO_SERVER_BIN, bin);
        if (*c.gallery)
            writeFile(root / c.gallery / "index.html", std::string("<!doctype html>") + c.layout);
        ServerProcess s;
        s.setBinary(bin.string());
        ASSERT_TRUE(s.start({"serve", "--data", (root / "stand").string(), "--listen", "127.0.0.1:0"}))
            << c.layout << ": " << s.stderrText();
        HttpClient client(s.port());
        const auto page = client.get("/zelvo/");
        if (*c.gallery) {
            EXPECT_EQ(page.status, 200) << c.layout;
            EXPECT_EQ(page.body, std::string("<!doctype html>") + c.layout);
        } else {
            // Said once at start; the API is served all the same.
            EXPECT_EQ(page.status, 404) << c.layout;
            EXPECT_NE(s.stderrText().find("no web gallery found"), std::string::npos) << s.stderrText();
            EXPECT_EQ(client.get(apiTarget("health")).status, 200);
        }
        s.stop();
    }
    removeTree(root.string());
}

TEST_F(Web, TheZipHoldsTheRoundsOriginalsAsPhotoPhpServesThem)
{
    const std::string token = galleryToken();
    std::vector<int64_t> ids;
    for (unsigned seed : {1u, 2u, 3u})
        ids.push_back(uploadAsPhotographer(smallJpeg(320 + int(seed) * 40, 240, seed)));
    const auto r = zip(token);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(admin("admin_next").status, 200);
    const int64_t round = archivedRoundId();
    ASSERT_GT(round, 0);
    const std::string prefix = "glimmora-" + std::to_string(round);
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"" + prefix + ".zip\"");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << "the length is known up front";
    EXPECT_EQ(r.header("cache-control"), "no-store");

    const fs::path work = fs::path(dir).parent_path();
    writeFile(work / "g.zip", r.body);
    const auto unzip = shell("unzip -t '" + (work / "g.zip").string() + "'");
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    const auto check = checkWithPython((work / "g.zip").string(), (work / "out").string());
    ASSERT_TRUE(check.ok) << check.error;
    ASSERT_EQ(check.items.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string name = prefix + "-" + std::to_string(i + 1) + ".jpg";
        EXPECT_EQ(check.items[i].name, name);
        EXPECT_EQ(check.items[i].method, 0) << "stored, not compressed";
        const auto original = photo(ids[i], token);
        ASSERT_EQ(original.status, 200);
        EXPECT_TRUE(readFile(work / "out" / name) == original.body) << name;
    }

    // The archived round is still open: the same archive; the new round's
    // token gives the new round's (empty) archive, never the other round's.
    EXPECT_TRUE(zip(token).body == r.body);
    const auto empty = zip(galleryToken());
    ASSERT_EQ(empty.status, 200);
    writeFile(work / "empty.zip", empty.body);
    const auto emptyCheck = checkWithPython((work / "empty.zip").string());
    ASSERT_TRUE(emptyCheck.ok) << emptyCheck.error;
    EXPECT_TRUE(emptyCheck.items.empty());
}

TEST_F(Web, TheZipIsRefusedExactlyWherePhotoPhpRefuses)
{
    const std::string token = galleryToken();
    const int64_t id = uploadAsPhotographer();
    ASSERT_EQ(admin("admin_next").status, 200);
    const int64_t round = archivedRoundId();

    for (const std::string& bad : {std::string(), std::string("wrong-token"), displayToken, galleryToken() + "x"}) {
        const auto r = zip(bad);
        EXPECT_EQ(r.status, 403) << "token '" << bad << "'";
        EXPECT_EQ(photo(id, bad).status, 403) << "token '" << bad << "'";
        EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
    }
    EXPECT_EQ(client->get(apiTarget("gallery_zip")).status, 403) << "no token at all";

    // The round's own token through its life: open, closed, reopened,
    // deleted; and a second round that expires after the retention time.
    const struct {
        const char* state;
        std::function<void()> step;
        int status;
    } life[] = {
        {"open after archiving", [] {}, 200},
        {"closed", [&] { advance(31 * kMin); }, 403},
        {"reopened",
         [&] {
             ASSERT_EQ(admin("admin_extend", {{"id", std::to_string(round)}}).status, 200);
         },
         200},
        {"deleted",
         [&] {
             ASSERT_EQ(api("delete_gallery", {{"token", token}}).status, 200);
         },
         404},
    };
    for (const auto& s : life) {
        s.step();
        EXPECT_EQ(zip(token).status, s.status) << s.state;
        EXPECT_EQ(photo(id, token).status, s.status) << s.state << ": photo.php agrees";
    }

    const std::string second = galleryToken();
    const int64_t secondId = uploadAsPhotographer();
    ASSERT_EQ(admin("admin_next").status, 200);
    EXPECT_EQ(zip(second).status, 200);
    advance(15LL * 24 * 60 * kMin);
    EXPECT_EQ(api("gallery_status", {{"token", second}}).json()["state"], "expired");
    EXPECT_EQ(zip(second).status, 404) << "expired";
    EXPECT_EQ(photo(secondId, second).status, 404);
}

// A visitor deletes the gallery while another phone downloads it: the
// archive stops at the first photo that is gone (the download is cut, not
// silently short of photos), and the server goes on serving.
TEST_F(Web, ADeletionWhileTheZipStreamsCutsItAndNothingElse)
{
    const std::string token = galleryToken();
    for (unsigned seed = 1; seed <= 12; ++seed)
        uploadAsPhotographer(noiseJpeg(1000, 1000, seed));
    ASSERT_EQ(admin("admin_next").status, 200);

    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    const int small = 16 * 1024; // the server cannot run far ahead of us
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(
        sendAll(fd, "GET " + apiTarget("gallery_zip", {{"token", token}}) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string got;
    auto readSome = [&](std::size_t atLeast) {
        char buf[16 * 1024];
        pollfd p{fd, POLLIN, 0};
        while (got.size() < atLeast && ::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, std::size_t(n));
        }
        return true;
    };
    ASSERT_TRUE(readSome(64 * 1024));
    const auto headerEnd = got.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    const auto lengthAt = got.find("Content-Length: ");
    ASSERT_NE(lengthAt, std::string::npos);
    const uint64_t announced = std::stoull(got.substr(lengthAt + 16));
    EXPECT_GT(announced, 12u * 1024 * 1024);

    ASSERT_EQ(api("delete_gallery", {{"token", token}}).status, 200);
    readSome(SIZE_MAX); // to the end of what the server sends
    ::close(fd);
    const uint64_t body = got.size() - headerEnd - 4;
    EXPECT_LT(body, announced) << "cut short, so the browser reports a failed download";
    EXPECT_NE(server.stderrText().find("ends early"), std::string::npos) << server.stderrText();

    // Still serving, and a new archive is whole.
    EXPECT_TRUE(server.running());
    const std::string next = galleryToken();
    uploadAsPhotographer();
    const auto r = zip(next);
    ASSERT_EQ(r.status, 200);
    writeFile(fs::path(dir).parent_path() / "next.zip", r.body);
    const auto check = checkWithPython((fs::path(dir).parent_path() / "next.zip").string());
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.items.size(), 1u);
}

} // namespace
