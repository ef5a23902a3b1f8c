// Clients that misbehave on purpose, each bounded in count and time.
#include "Stand.h"

#include <cstdlib>
#include <PhotoMetadata.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <chrono>
#include <atomic>
#include <thread>

using namespace zelvo::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Compared against server.peakRssKiB(), so it is in KiB: 25 × 1024 = 25,600. The memory checks
// allow twice that, 51,200 KiB, which leaves room for the server itself.
constexpr long kCapKiB = 25 * 1024;

class Hostile : public StandTest {
protected:
    std::string extraConfig() const override
    {
        return "[http]\nconnection_timeout_seconds = 1\nper_ip_connection_limit = 40\nthreads = 2\n";
    }
    std::string uploadHead(const std::string& framing) const
    {
        return "POST " + apiTarget("robot_manual") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Token: " + robotToken +
            "\r\nContent-Type: multipart/form-data; boundary=zelvo-hostile\r\n" + framing + "\r\n";
    }
};

// Reads one response from a raw socket within timeoutMs; returns the status.
int readStatus(int fd, int timeoutMs = 10000)
{
    std::string buf;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Waits in slices of 100 ms so that the deadline is looked at again even when nothing arrives.
    // The first line end is enough, since the status stands in the first line.
    while (buf.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char tmp[4096];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        // End of stream or a reset stops the reading, but what came before it is still evaluated
        // below.
        if (n <= 0)
            break;
        buf.append(tmp, std::size_t(n));
    }
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9: "HTTP/1.1 413 ..."
    // gives 413, as atoi stops at the blank. With 12 bytes or fewer the result is 0, which the
    // callers see as a wrong status.
    return buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
}

// True when the server closes the socket within timeoutMs.
bool closedByServer(int fd, int timeoutMs)
{
    // With timeoutMs 0 this only looks at the present state and does not wait.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char c;
    // One byte is taken off the socket if there is one, and the connection then counts as open. A
    // server that sends an answer before hanging up is therefore not seen as closed by the first
    // call.
    return ::recv(fd, &c, 1, 0) <= 0;
}

TEST_F(Hostile, UploadDeclaredLargerThanTheCapIsRefusedUnread)
{
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // Announces 31,457,280 bytes and sends none of them, so a 413 can only come from the header. A
    // server that waited for the body first would leave readStatus without an answer.
    ASSERT_TRUE(sendAll(fd, uploadHead("Content-Length: " + std::to_string(30 * 1024 * 1024) + "\r\n")));
    EXPECT_EQ(readStatus(fd), 413);
    ::close(fd);
    EXPECT_LT(server.peakRssKiB(), 2 * kCapKiB);
    // An ordinary poll afterwards shows that the refusal left the server working.
    EXPECT_EQ(robot("robot_poll").status, 200);
}

TEST_F(Hostile, ChunkedUploadWithoutLengthIsCutAtTheCap)
{
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, uploadHead("Transfer-Encoding: chunked\r\n")));
    std::string part =
        "--zelvo-hostile\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n\r\n";
    std::string chunk(256 * 1024, 'x');
    auto framed = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    bool sending = sendAll(fd, framed(part));
    // 30 MiB if the server lets us; it may hang up earlier.
    for (int i = 0; sending && i < 120; ++i)
        sending = sendAll(fd, framed(chunk));
    if (sending)
        sendAll(fd, "0\r\n\r\n");
    EXPECT_EQ(readStatus(fd), 413);
    ::close(fd);
    EXPECT_LT(server.peakRssKiB(), 2 * kCapKiB);
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"].size(), 0u);
}

// A small JPEG whose frame header claims another size.
Bytes claimingSize(int width, int height)
{
    // Only the four size bytes of a real picture are changed, so a refusal is due to the claimed
    // size and not to a damaged structure.
    Bytes jpeg = smallJpeg(64, 48);
    // Starts at 2, behind the FF D8 that opens each JPEG. The bound i + 9 < size keeps the write
    // to i + 8 inside the buffer.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // After the marker FF C0 come two length bytes and one for the precision, then height
            // and width, each with the high byte first. A height of 10000 is 0x2710, so 0x27 goes
            // to i + 5 and 0x10 to i + 6.
            jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
            jpeg[i + 6] = static_cast<unsigned char>(height);
            jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(width);
            return jpeg;
        }
    // Without a baseline frame header there is nothing to patch, and the empty result keeps an
    // unchanged picture from being uploaded by mistake.
    return {};
}

TEST_F(Hostile, HugeClaimedDimensionsAreRefusedBeforeDecoding)
{
    // 65535 × 65535 is past libjpeg's own limit; 10000 × 10000 is a valid
    // header of 100 megapixels, past the stand's 50.
    const auto r = upload("robot_manual", robotToken, claimingSize(65535, 65535));
    EXPECT_EQ(r.status, 400) << r.body;
    const auto m = upload("robot_manual", robotToken, claimingSize(10000, 10000));
    EXPECT_EQ(m.status, 400);
    EXPECT_NE(m.json()["error"].get<std::string>().find("Megapixel"), std::string::npos) << m.body;
    // 49 megapixels pass the header check, but the data under it is a small
    // picture: filed and acknowledged, it fails the decode that makes its
    // renditions, and is never seen.
    const auto forged = upload("robot_manual", robotToken, claimingSize(7000, 7000));
    ASSERT_EQ(forged.status, 200) << forged.body;
    const int64_t id = forged.json()["photo_id"].get<int64_t>();
    EXPECT_FALSE(waitUntilVisible(id, 20000));
    EXPECT_NE(server.stderrText().find("upload of photo " + std::to_string(id) + " refused"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/photos/" + std::to_string(id) + ".jpg"));
    // Decoding in full would have needed 196 MB for the pixels; the
    // rendition decode is scaled to the largest rendition (3500 × 3500).
    EXPECT_LT(server.peakRssKiB(), 2 * kCapKiB + 64 * 1024);
    EXPECT_EQ(robot("robot_poll").status, 200);
}

TEST_F(Hostile, BrokenAndDisguisedFilesAreRefused)
{
    Bytes truncated = smallJpeg(128, 96);
    // Cuts off the last 40 bytes, and with them the end marker and the tail of the picture data.
    truncated.resize(truncated.size() - 40);
    const std::string html = "<html><script>alert(1)</script></html>";
    // The eight bytes of the PNG signature and the start of its first chunk, enough to be
    // recognised as PNG but without any pixels.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    Bytes sofOnly = smallJpeg(16, 16);
    sofOnly.resize(sofOnly.size() / 3); // header decodes, scan is missing
    // The last entry is just the two opening bytes of a JPEG, the shortest input that starts like
    // a picture.
    for (const Bytes& b : {truncated, Bytes(html.begin(), html.end()), png, sofOnly, Bytes{0xFF, 0xD8}}) {
        const auto r = upload("robot_manual", robotToken, b);
        EXPECT_EQ(r.status, 400) << r.body;
        // The error text must not repeat uploaded content, or the script in the HTML file would
        // come back in the answer.
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    }
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"].size(), 0u);
}

TEST_F(Hostile, StalledClientsNeitherBlockOthersNorStay)
{
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        // Twenty connections from one address stay below the limit of 40, so they are held back by
        // nothing but the time-out.
        const int fd = connectTo(server.port(), "127.0.0.3");
        ASSERT_GE(fd, 0);
        // Breaks off inside the request line with no line end, so the server has neither a
        // complete header nor a reason to answer.
        ASSERT_TRUE(sendAll(fd, "GET /zelvo/api.php?action=robot_po"));
        stalled.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = robot("robot_poll");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 200);
    // The measured time goes into the test report, where a slow drift shows up before the limit
    // below is reached.
    RecordProperty("poll_ms_with_20_stalled", std::to_string(ms));
    // Far below the stalled clients' time-out: they hold no thread.
    EXPECT_LT(ms, 900.0);
    // The connection time-out (1 s in this stand's zelvo.toml) drops them.
    int closed = 0;
    // Waits up to 5 s per socket, far more than the 1 s time-out, so that a busy machine does not
    // fail the test. Each socket is asked once, so all twenty must be closed without a byte being
    // sent.
    for (int fd : stalled) {
        closed += closedByServer(fd, 5000);
        ::close(fd);
    }
    EXPECT_EQ(closed, 20);
}

TEST_F(Hostile, IdleKeepAliveSocketsDoNotLockAnAddressOutButBusyRequestsAreCapped)
{
    // Phones behind the stand's one Wi-Fi address keep idle connections:
    // more of them than the limit (40 here) still leave the address served.
    std::vector<int> idle;
    // Nothing is sent on these sockets. If open connections counted towards the limit of 40, the
    // request from the same address below would be refused.
    for (int i = 0; i < 60; ++i) {
        idle.push_back(connectTo(server.port(), "127.0.0.4"));
        ASSERT_GE(idle.back(), 0);
    }
    HttpClient same(server.port(), "127.0.0.4");
    EXPECT_EQ(same.get(apiTarget("health")).status, 200);
    for (int fd : idle)
        ::close(fd);

    // Requests in progress count: 40 uploads whose bodies are still coming.
    std::vector<int> busy;
    for (int i = 0; i < 40; ++i) {
        busy.push_back(connectTo(server.port(), "127.0.0.6"));
        // Promises 100,000 bytes and sends a boundary line of 17, so each of these requests stays
        // in progress.
        ASSERT_TRUE(sendAll(busy.back(), uploadHead("Content-Length: 100000\r\n") + "--zelvo-hostile\r\n"));
    }
    // Gives the server time to read all forty heads; if it had seen fewer, the next request would
    // still fit under the limit. The pause must stay well below the 1 s time-out, which would end
    // the uploads again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HttpClient crowded(server.port(), "127.0.0.6");
    const auto r = crowded.get(apiTarget("health"));
    // This is the 41st request from the address, while the limit is 40.
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.json()["error"].is_string()) << r.body;
    // Another address is served at the same moment, so the limit holds per address and the
    // unfinished uploads occupy neither of the two threads.
    HttpClient other(server.port(), "127.0.0.5");
    EXPECT_EQ(other.get(apiTarget("health")).status, 200);
    for (int fd : busy)
        ::close(fd);
}

TEST_F(Hostile, PollsShareOneKeepAliveConnection)
{
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    const std::string poll =
        "GET " + apiTarget("robot_poll") + " HTTP/1.1\r\nHost: x\r\nX-Device-Token: " + robotToken + "\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, poll + poll + poll));
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto count = [&] {
        std::size_t n = 0;
        for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1))
            ++n;
        return n;
    };
    while (count() < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char tmp[8192];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            break;
        got.append(tmp, std::size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(count(), 3u) << got;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
}

TEST_F(Hostile, ManyKeepAlivePollersAreAllServed)
{
    // 200 robots' worth of connections, spread over addresses as real
    // kiosks would be, each polling a few times on its own connection.
    std::vector<std::unique_ptr<HttpClient>> pollers;
    for (int i = 0; i < 200; ++i)
        pollers.push_back(std::make_unique<HttpClient>(server.port(), "127.0.1." + std::to_string(1 + i / 20)));
    int ok = 0;
    // Each round goes through all pollers before the first has its next turn, so a connection
    // rests while the 199 others are served.
    for (int round = 0; round < 3; ++round)
        for (auto& p : pollers)
            ok += p->get(apiTarget("robot_poll"), {{"X-Device-Token", robotToken}}).status == 200;
    // 200 pollers in 3 rounds make 600 answers, and a single refusal or lost connection shows.
    EXPECT_EQ(ok, 600);
}

// Everything the server sends for one request: read until it hangs up or
// stays quiet for quietMs after the first answer.
std::string everything(int fd, int quietMs = 400)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Until the first byte the wait is cut into slices of 100 ms under the 5 s deadline. After
        // it, one quiet stretch of quietMs ends the reading, which leaves a wrongly sent second
        // answer time to appear.
        if (::poll(&p, 1, got.empty() ? 100 : quietMs) <= 0) {
            if (!got.empty())
                break;
            continue;
        }
        char tmp[8192];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            break;
        got.append(tmp, std::size_t(n));
    }
    return got;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Hostile, AmbiguousOrUnsupportedRequestsAreRefusedOnceAsJson)
{
    const std::string api = "/zelvo/api.php?action=";
    const std::string poll = api + "robot_poll";
    struct Case {
        std::string request;
        int status;
        std::string error = {}; // the German sentence, where it matters which
    };
    const std::string nulHeader = "Ein Kopffeld der Anfrage enthält ein Nullzeichen.";
    const std::vector<Case> cases = {
        // Framing a proxy in front could read differently.
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400},
        {"GET " + poll + " HTTP/1.1\r\n\r\n", 400},
        // Two hosts could name two sites, and a proxy in front may pick the other.
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400},
        // Not a request line of three parts ended by CRLF: not HTTP, not
        // an HTTP version we lack.
        {"GET " + poll + " HTTP/1.1\nHost: x\r\n\r\n", 400},
        {"GET " + poll + " HTTP/1.1\nHost: x\n\n", 400},
        {"GET " + poll + "&x=a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET " + poll + "  HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        // A chunk line or trailer ended by LF alone: refused, not waited for.
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\n\n", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\n\n", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"GET " + poll + " HTTP/1.2\r\nHost: x\r\n\r\n", 505},
        {"GET " + poll + " HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"GET " + poll + " HTTP/0.9\r\nHost: x\r\n\r\n", 505},
        // A length that is not a plain decimal number.
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\nab", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nabcde", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000000000000\r\n\r\n", 400},
        // Too much to hold: the header block, the request target alone.
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40000, 'a') + "\r\n\r\n", 431},
        {"GET " + poll + "&pad=" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"GET " + poll + "&pad=" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        // Header lines another parser could split or join differently.
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Note: a" + std::string(1, '\0') + "b\r\n\r\n", 400, nulHeader},
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Note: a\x01b\r\n\r\n", 400},
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n", 400},
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Note:\r\n\tb\r\n\r\n", 400},
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Note: a\rb\r\n\r\n", 400},
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\n\rX-Note: a\r\n\r\n", 400},
        // The device's own token with junk after a NUL is not its token.
        {"GET " + poll + " HTTP/1.1\r\nHost: x\r\nX-Device-Token: " + robotToken + std::string(1, '\0') +
             "junk\r\n\r\n",
         400, nulHeader},
        // GET everywhere, POST for uploads, HEAD for photos and pages.
        {"DELETE " + poll + " HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"PUT " + api + "robot_upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"POST " + api + "gallery_status&token=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"HEAD " + poll + " HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"GET " + api + "robot_upload HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"POST /zelvo/photo.php?id=1&t=x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        // A NUL in a field would cut what is stored.
        {"GET " + api + "gallery_status&token=ab%00cd HTTP/1.1\r\nHost: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request));
        const std::string got = everything(fd);
        ::close(fd);
        const std::string head = c.request.substr(0, c.request.find("\r\n"));
        ASSERT_GT(got.size(), 12u) << head << ": no answer";
        EXPECT_EQ(std::atoi(got.c_str() + 9), c.status) << head << "\n" << got;
        EXPECT_EQ(occurrences(got, "HTTP/1.1 "), 1u) << head << ": answered more than once\n" << got;
        EXPECT_EQ(occurrences(got, "\r\nContent-Type: "), 1u) << head << "\n" << got;
        const auto body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        if (head.rfind("HEAD", 0) != 0) {
            const json j = json::parse(got.substr(body + 4), nullptr, false);
            EXPECT_TRUE(j.is_object() && j["error"].is_string()) << head << "\n" << got;
            if (!c.error.empty() && j.is_object()) {
                EXPECT_EQ(j["error"], c.error) << head;
            }
        }
    }
    // What stays allowed: the limits are not tighter than real clients need.
    HttpClient big(server.port());
    EXPECT_EQ(
        big.get(apiTarget("robot_poll"), {{"X-Device-Token", robotToken}, {"X-Pad", std::string(24000, 'a')}}).status,
        200);
    EXPECT_EQ(
        big.get(apiTarget("robot_poll", {{"pad", std::string(12000, 'a')}}), {{"X-Device-Token", robotToken}}).status,
        200);
    const int fd = connectTo(server.port());
    ASSERT_TRUE(sendAll(fd, "HEAD /zelvo/photo.php?id=999&t=x HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(std::atoi(everything(fd).c_str() + 9), 404);
    ::close(fd);
    EXPECT_EQ(robot("robot_poll").status, 200);
}

// After the headers, a chunk's size line and the trailer after the last
// chunk are held until they end: they must end soon, like the headers.
TEST_F(Hostile, ChunkLinesAndTrailersThatNeverEndAreCut)
{
    constexpr std::size_t kEndless = 32 * 1024 * 1024;
    const std::string head =
        "GET " + apiTarget("robot_poll") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string trailer = "0\r\n";
    while (trailer.size() < kEndless)
        trailer += "X-Trailer: " + std::string(1000, 'a') + "\r\n";
    for (const std::string& endless : {"1;ext=" + std::string(kEndless, 'a'), trailer}) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, head + endless); // the server may stop taking it once it has answered
        const std::string got = everything(fd);
        ::close(fd);
        const std::string what = endless.substr(0, 12);
        if (got.size() <= 12) {
            ADD_FAILURE() << what << ": no answer";
            continue;
        }
        EXPECT_EQ(std::atoi(got.c_str() + 9), 400) << what << "\n" << got.substr(0, 300);
        const json j = json::parse(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4)), nullptr, false);
        EXPECT_TRUE(j.is_object() && j["error"] == "Der Inhalt der Anfrage ist nicht lesbar.") << what << "\n" << got;
    }
    EXPECT_LT(server.peakRssKiB(), kCapKiB);
    EXPECT_EQ(robot("robot_poll").status, 200);
}

// Chunk extensions are read and dropped, but they are body bytes: counted
// toward the cap like the data beside them.
TEST_F(Hostile, ChunkExtensionsCountTowardTheBodyCap)
{
    const std::string head =
        "POST " + apiTarget("robot_poll") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "1;pad=" + std::string(8000, 'a') + "\r\nx\r\n";
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    bool sending = sendAll(fd, head);
    // 8 MB of extensions, 1 KB of data, if the server lets us.
    int sent = 0;
    for (; sending && sent < 1000; ++sent)
        sending = sendAll(fd, chunk);
    if (sending)
        sendAll(fd, "0\r\n\r\n");
    const std::string got = everything(fd);
    ::close(fd);
    ASSERT_GT(got.size(), 12u) << "no answer after " << sent << " chunks";
    EXPECT_EQ(std::atoi(got.c_str() + 9), 413) << got.substr(0, 300);
    EXPECT_EQ(robot("robot_poll").status, 200);
}

// Slow clients against the shipped time-outs, with a short header deadline.
class SlowClients : public StandTest {
protected:
    void SetUp() override
    {
        // Thousands of sockets here and in the server, which inherits this.
        rlimit lim{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
        // A process may raise its soft limit up to the hard one without special rights.
        lim.rlim_cur = lim.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
        // 5,000 sockets are the most one test opens here; the margin covers what else is open. A
        // failure in SetUp skips the test body, so the test stops here with a clear reason.
        ASSERT_GE(lim.rlim_cur, rlim_t(12000)) << "the open-files limit is too low for this test";
        // Has to come after setrlimit, since a process takes over the limits in force when it is
        // started.
        StandTest::SetUp();
    }
    std::string extraConfig() const override
    {
        // The gap between 2 s and 30 s tells the two time-outs apart: a client cut off after about
        // 2 s met the header deadline. The limit of 64 lies above the 40 and 20 connections per
        // address used below, so it does not interfere.
        return "[http]\nheader_timeout_seconds = 2\nconnection_timeout_seconds = 30\nmax_connections = 1000\n"
               "threads = 2\nper_ip_connection_limit = 64\n";
    }
};

TEST_F(SlowClients, HeadersTricklingByTheByteAreCutAtTheDeadline)
{
    const int fd = connectTo(server.port(), "127.0.0.7");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /zelvo/api.php?action=health&x="));
    // Every byte would restart a per-activity time-out of 30 s.
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        ::send(fd, "a", 1, MSG_NOSIGNAL);
        // Waiting for the close also sets the pace, about four bytes a second.
        closed = closedByServer(fd, 250);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    EXPECT_TRUE(closed) << "still open after " << s << " s";
    // The lower bound rules out a server that drops the client at once for another reason; it lies
    // half a second under the deadline to allow for timing.
    EXPECT_GE(s, 1.5);
    RecordProperty("trickler_closed_after_s", std::to_string(s));
}

TEST_F(SlowClients, AFullServerClosesTheConnectionIdleLongest)
{
    // 1,000 connections in all here; the 1,001st makes room.
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
        fds.push_back(connectTo(server.port(), "127.2." + std::to_string(i / 40) + ".1"));
        ASSERT_GE(fds.back(), 0);
        if (i == 0) // clearly the oldest
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Lets the server take in all the connections before the next one arrives, so that it really
    // is full by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpClient late(server.port(), "127.0.0.8");
    EXPECT_EQ(late.get(apiTarget("health")).status, 200);
    EXPECT_TRUE(closedByServer(fds.front(), 1000)) << "the oldest idle one goes";
    int open = 0;
    // Looks at the last hundred, indexes 900 to 999, without waiting: the close of the oldest has
    // been seen by now, so a wrong close would most likely show as well.
    for (std::size_t i = fds.size() - 100; i < fds.size(); ++i)
        open += !closedByServer(fds[i], 0);
    EXPECT_EQ(open, 100) << "the younger ones stay";
    for (int fd : fds)
        ::close(fd);
}

TEST_F(SlowClients, FiveThousandTricklersLeaveAPollerFast)
{
    // 5,000 connections, 20 per address, each a header that never ends.
    constexpr int kTricklers = 5000;
    std::vector<int> fds;
    for (int i = 0; i < kTricklers; ++i) {
        const std::string ip = "127.1." + std::to_string(i / 20 / 250) + "." + std::to_string(1 + i / 20 % 250);
        const int fd = connectTo(server.port(), ip);
        ASSERT_GE(fd, 0) << i;
        ::send(fd, "GET /zelvo/api.php?action=robot_poll&x=", 39, MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
    }
    // Read by the trickling thread while this one writes it, hence atomic.
    std::atomic<bool> done{false};
    // The thread uses fds by reference, so the list must not change and no socket may be closed
    // before join(). Nothing up to the join may leave the test early either, because destroying a
    // running std::thread ends the program; that is why results are only counted and checked
    // afterwards.
    std::thread trickle([&] {
        while (!done) {
            // Results are ignored on purpose: the server holds 1,000 connections at most, so sends
            // to sockets it has closed fail. MSG_NOSIGNAL keeps such a failure from ending the
            // test process, and MSG_DONTWAIT keeps a full buffer from stopping the round.
            for (int fd : fds)
                ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // A kiosk polling on its keep-alive connection, 20 times a second.
    HttpClient kiosk(server.port(), "127.0.0.8");
    std::vector<double> ms;
    int ok = 0;
    for (int i = 0; i < 100; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ok += kiosk.get(apiTarget("robot_poll"), {{"X-Device-Token", robotToken}}).status == 200;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // And a kiosk that connects anew each time still gets in.
    for (int i = 0; i < 10; ++i) {
        HttpClient fresh(server.port(), "127.0.0.9");
        ok += fresh.get(apiTarget("robot_poll"), {{"X-Device-Token", robotToken}}).status == 200;
    }
    done = true;
    trickle.join();
    for (int fd : fds)
        ::close(fd);
    // 100 polls on the kept connection and 10 on fresh ones.
    EXPECT_EQ(ok, 110);
    std::sort(ms.begin(), ms.end());
    // With 100 sorted values, index 98 is the 99th smallest, so a single outlier does not fail the
    // test. It is still printed as the maximum.
    const double p99 = ms[98];
    RecordProperty("poll_p99_ms_5000_tricklers", std::to_string(p99));
    std::printf("robot_poll p99 with %d tricklers: %.1f ms (max %.1f)\n", kTricklers, p99, ms.back());
    EXPECT_LT(p99, 50.0);
}

TEST_F(Hostile, VisitorTextCannotCutStoredTextNorSteerTheOperatorsTerminal)
{
    const std::string gallery = galleryToken();
    ASSERT_EQ(admin("admin_next").status, 200);
    // A NUL would have cut the stored name.
    const auto cut =
        api("submit_unlock", {{"token", gallery}, {"name", std::string("Jo\0hidden", 9)}, {"contact", "0171"}});
    EXPECT_EQ(cut.status, 400) << cut.body;
    EXPECT_TRUE(cut.json()["error"].is_string());
    // Also inside a multipart text part.
    const auto part = upload("robot_manual", robotToken, smallJpeg(), {{"note", std::string("a\0b", 3)}});
    EXPECT_EQ(part.status, 400) << part.body;

    const std::string sneaky = "Eva\xc2\x9b"
                               "2J\xc2\x9d"
                               "0;x\x07\xe2\x80\xae"
                               "gnp.exe";
    const auto refused = api("submit_unlock", {{"token", gallery}, {"name", sneaky}, {"contact", "0171"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    // A request stored before such names were refused still never reaches
    // the terminal raw.
    ASSERT_EQ(api("submit_unlock", {{"token", gallery}, {"name", "Eva"}, {"contact", "0171"}}).status, 200);
    const std::string update = "sqlite3 '" + dir +
        "/zelvo.db' \"UPDATE unlocks SET name = 'Eva' || char(0x9B) || "
        "'2J' || char(0x9D) || '0;x' || char(7) || char(0x202E) || 'gnp.exe'\"";
    ASSERT_EQ(std::system(update.c_str()), 0) << update;
    const std::string list = cli({"unlocks"});
    EXPECT_NE(list.find("Eva\\u{009B}2J\\u{009D}0;x\\u{0007}\\u{202E}gnp.exe"), std::string::npos) << list;
    for (const char* raw : {"\xc2\x9b", "\xc2\x9d", "\xe2\x80\xae", "\x07"})
        EXPECT_EQ(list.find(raw), std::string::npos);
}

TEST_F(Hostile, MalformedRequestsGetAnAnswerAndDoNoHarm)
{
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET /zelvo/api.php?action=health HTTP/9.9\r\n\r\n",
        "GET /zelvo/api.php?action=health HTTP/1.1\r\nHost: x\r\nX-Device-Token: " + std::string(40000, 'a') +
            "\r\n\r\n",
        "GET /zelvo/api.php?" + std::string(20000, 'a') + "=1 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /zelvo/api.php?action=%ZZ%00 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /zelvo/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const auto& req : requests) {
        HttpClient c(server.port());
        const auto r = c.raw(req);
        EXPECT_TRUE(r.status == 0 || r.status >= 400) << req.substr(0, 60) << " -> " << r.status;
    }
    EXPECT_EQ(robot("robot_poll").status, 200);
}

TEST_F(Hostile, GalleryTokenGoesOnlyToTheVisitorOfAFinishedSelfie)
{
    // Strangers polling for the token get nothing to view or delete.
    EXPECT_EQ(api("selfie_gallery").status, 403);
    EXPECT_EQ(api("selfie_gallery", {{"job", "x"}}).status, 403);
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    const json session = api("selfie_begin", {{"code", code}}).json();
    const auto started = api("selfie_start", {{"session", session["session"]}});
    const json job = started.json();
    const std::map<std::string, std::string> ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};
    // Not before the photo: not in the job, nor in the kiosk's poll.
    const std::string round = galleryToken();
    EXPECT_EQ(started.body.find(round), std::string::npos) << started.body;
    const auto polled = robot("robot_poll");
    ASSERT_TRUE(polled.json().contains("job")) << polled.body;
    EXPECT_EQ(polled.body.find(round), std::string::npos) << polled.body;
    EXPECT_EQ(api("selfie_gallery", {{"job", job["job"]}, {"visitor_token", "falsch"}}).status, 403);
    EXPECT_EQ(api("selfie_gallery", {{"job", "unbekannt"}, {"visitor_token", job["visitor_token"]}}).status, 403);
    EXPECT_EQ(api("selfie_gallery", ids).status, 409) << "no photo yet";
    advance(10500);
    ASSERT_EQ(upload("robot_upload", robotToken, smallJpeg(), ids).status, 200);
    const auto r = api("selfie_gallery", ids);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string gallery = galleryToken();
    EXPECT_EQ(r.json()["gallery"], "#/g/" + gallery);
    // Once the stand moved on, still the selfie's round, not the new one.
    ASSERT_EQ(admin("admin_next").status, 200);
    EXPECT_EQ(api("selfie_gallery", ids).json()["gallery"], "#/g/" + gallery);
    EXPECT_NE(galleryToken(), gallery);

    // The visitor may still delete the archived round; the operator's log
    // says which round and when, and nothing about who.
    ASSERT_EQ(api("delete_gallery", {{"token", gallery}}).status, 200);
    const std::string log = server.stderrText();
    const auto line = log.find("visitor deleted the gallery of round ");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string entry = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(entry.find("T"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("127.0.0."), std::string::npos) << entry;
    EXPECT_EQ(entry.find(gallery), std::string::npos) << entry;
}

// Arithmetic-coded progressive JPEGs: a few hundred kilobytes whose decode
// holds every DCT coefficient of the picture at once (294 MB for 7000 × 7000
// without chroma subsampling), made with libjpeg-turbo's own cjpeg.
Bytes progressiveBomb(const std::string& dir, int w, int h)
{
    const std::string path = dir + "/bomb-" + std::to_string(w) + "x" + std::to_string(h) + ".jpg";
    const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
        " gradient:red-blue -depth 8 ppm:- | cjpeg -progressive -arithmetic -sample 1x1 -quality 90 > " + path;
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same body from `count` clients at once; their answers' statuses.
std::vector<HttpResponse> uploadAtOnce(int port, const std::string& token, const Bytes& jpeg, int count)
{
    std::vector<HttpResponse> answers(static_cast<std::size_t>(count));
    std::vector<std::thread> clients;
    const std::string boundary = "zelvo-bomb";
    const std::string body = multipartBody(boundary, {}, jpeg);
    for (int i = 0; i < count; ++i)
        clients.emplace_back([&, i] {
            HttpClient c(port, {}, 120000);
            answers[std::size_t(i)] = c.request(
                "POST", apiTarget("robot_manual"),
                {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", token}}, body);
        });
    for (auto& t : clients)
        t.join();
    return answers;
}

class Bombs : public StandTest {
protected:
    // Pixels up to 100 MP: the coefficient budget is what refuses then.
    std::string extraConfig() const override
    {
        return "[uploads]\nper_device_per_minute = 100\nmax_megapixels = 100\n";
    }
};

TEST_F(Bombs, ProgressiveBombsAtOnceAreDecodedOneAfterAnother)
{
    const Bytes bomb = progressiveBomb(dir, 7000, 7000);
    ASSERT_GT(bomb.size(), 1000u);
    const auto answers = uploadAtOnce(server.port(), robotToken, bomb, 8);
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(waitUntilVisible(a.json()["photo_id"].get<int64_t>(), 120000)) << "a real photo, only large";
    }
    constexpr long kGoalKiB = 600 * 1024;
    EXPECT_LE(server.peakRssKiB(), kGoalKiB);

    // A 50-megapixel progressive photo is still taken; past the coefficient
    // budget a progressive file is refused from its frame header, undecoded.
    const auto fifty = upload("robot_manual", robotToken, progressiveBomb(dir, 8160, 6120));
    ASSERT_EQ(fifty.status, 200) << fifty.body;
    EXPECT_TRUE(waitUntilVisible(fifty.json()["photo_id"].get<int64_t>(), 60000));
    const auto over = upload("robot_manual", robotToken, progressiveBomb(dir, 7000, 8200));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.json()["error"], "Das Foto ist als progressives JPEG zu groß. Bitte als normales JPEG senden.");
    EXPECT_LE(server.peakRssKiB(), kGoalKiB);
}

// An upload is answered once it is filed; its check runs after, with its
// renditions, and until it passed nothing lists or serves it. Queued behind
// a bomb's long decode, a small photo shows the gap.
TEST_F(Bombs, AnAcknowledgedPhotoIsSeenOnlyOnceChecked)
{
    const std::string gallery = galleryToken();
    const auto bomb = upload("robot_manual", robotToken, progressiveBomb(dir, 7000, 7000));
    ASSERT_EQ(bomb.status, 200) << bomb.body;
    const std::string boundary = "zelvo-queued";
    const auto small = client->request(
        "POST", apiTarget("upload_photo"),
        {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", photographerToken()}},
        multipartBody(boundary, {}, smallJpeg(640, 480)));
    ASSERT_EQ(small.status, 200) << small.body;
    const int64_t id = small.json()["photo_id"].get<int64_t>();
    auto listed = [&](const char* action, const std::string& token) {
        const json status = api(action, {{"token", token}}).json();
        for (const auto& p : status["photos"])
            if (p["id"].get<int64_t>() == id)
                return true;
        return false;
    };
    EXPECT_FALSE(listed("gallery_status", gallery));
    EXPECT_FALSE(listed("display_status", displayToken));
    EXPECT_EQ(photo(id, gallery).status, 404);
    ASSERT_TRUE(waitUntilVisible(id, 60000));
    EXPECT_TRUE(listed("gallery_status", gallery));
    EXPECT_TRUE(listed("display_status", displayToken));
}

class BombsPastTheLimit : public StandTest {
protected:
    std::string extraConfig() const override { return "[uploads]\nper_device_per_minute = 1\n"; }
};

TEST_F(BombsPastTheLimit, AnUploadPastItsLimitIsNeverDecoded)
{
    ASSERT_EQ(upload("robot_manual", robotToken, smallJpeg()).status, 200);
    const long before = server.peakRssKiB();
    const Bytes bomb = progressiveBomb(dir, 7000, 7000);
    for (const auto& a : uploadAtOnce(server.port(), robotToken, bomb, 6))
        EXPECT_EQ(a.status, 429) << a.body;
    // Nothing of theirs was decoded: the memory stays where it was (it was
    // 1.5 GB when the check ran before the limit).
    EXPECT_LT(server.peakRssKiB(), before + 32 * 1024);
}

} // namespace

namespace {

// Guessers on many addresses against the selfie code, then visitors with
// the code the kiosk shows.
TEST_F(Hostile, WrongCodesNeverLockOutTheRightOne)
{
    const std::string first = robot("robot_poll").json()["selfie_code"]["code"];
    auto wrong = [&](int i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06d", (i * 7919) % 1000000);
        return buf == first ? std::string("999999") : std::string(buf);
    };
    // 600 wrong codes from 6 addresses at once, 100 each.
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> refused{0};
    std::vector<std::thread> guessers;
    for (int a = 0; a < 6; ++a)
        guessers.emplace_back([&, a] {
            HttpClient c(server.port(), "127.0.3." + std::to_string(a + 1));
            for (int i = 0; i < 100; ++i)
                refused += c.get(apiTarget("selfie_begin", {{"code", wrong(a * 100 + i)}})).status == 429;
        });
    for (auto& t : guessers)
        t.join();
    const double floodMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Every one of them was checked and counted against the code: 600 of
    // the 200 a code may take, so the kiosk shows its fourth code by now.
    const std::string live = robot("robot_poll").json()["selfie_code"]["code"];
    EXPECT_NE(live, first);
    HttpClient visitor(server.port(), "127.0.3.7");
    const auto in = visitor.get(apiTarget("selfie_begin", {{"code", live}}));
    EXPECT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.json()["gate"], true) << in.body;
    std::printf("600 wrong codes from 6 addresses in %.0f ms (%d answered 429); the right code from a 7th: %d\n",
                floodMs, refused.load(), in.status);
    RecordProperty("right_code_status_after_600_wrong", std::to_string(in.status));

    // One shared Wi-Fi address: 120 wrong codes, then 50 visitors there
    // with the right one.
    HttpClient shared(server.port(), "127.0.3.8");
    for (int i = 0; i < 120; ++i)
        shared.get(apiTarget("selfie_begin", {{"code", wrong(1000 + i)}}));
    EXPECT_EQ(shared.get(apiTarget("selfie_begin", {{"code", wrong(2000)}})).status, 429) << "wrong ones wait";
    const std::string now = robot("robot_poll").json()["selfie_code"]["code"];
    int gotIn = 0;
    for (int v = 0; v < 50; ++v) {
        const auto r = shared.get(apiTarget("selfie_begin", {{"code", now}}));
        gotIn += r.status == 200 && r.json()["gate"] == true;
    }
    EXPECT_EQ(gotIn, 50);
}

} // namespace

namespace {

// Order and photo ids are sequential: someone else's must read as missing,
// or trying ids in turn tells which exist.
TEST_F(Hostile, AnotherVisitorsPhotoOrOrderAnswersAsAMissingOne)
{
    auto selfie = [&] {
        advance(60 * 1000); // the robot is free again
        const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
        const json session = api("selfie_begin", {{"code", code}}).json();
        const json job = api("selfie_start", {{"session", session.value("session", "")}}).json();
        advance(10500);
        const std::map<std::string, std::string> ids{{"job", job.value("job", "")},
                                                     {"visitor_token", job.value("visitor_token", "")}};
        const auto up = upload("robot_upload", robotToken, smallJpeg(), ids);
        EXPECT_EQ(up.status, 200) << up.body;
        return std::pair(up.json().value("photo_id", int64_t(0)), ids.at("visitor_token"));
    };
    const auto [myPhoto, me] = selfie();
    const auto [theirPhoto, them] = selfie();
    const auto theirs = api("card_start", {{"visitor_token", them}, {"photo_id", std::to_string(theirPhoto)}});
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    const std::string theirOrder = std::to_string(theirs.json().value("order_id", int64_t(0)));
    const std::string missingOrder = std::to_string(std::stoll(theirOrder) + 1000);
    const std::string missingPhoto = std::to_string(theirPhoto + 1000);
    auto same = [](const HttpResponse& a, const HttpResponse& b, const char* what) {
        EXPECT_EQ(a.status, b.status) << what;
        json ja = a.json(), jb = b.json();
        ja.erase("now_ms");
        jb.erase("now_ms");
        EXPECT_EQ(ja, jb) << what;
        EXPECT_GE(a.status, 400) << what;
    };
    same(api("card_start", {{"visitor_token", me}, {"photo_id", std::to_string(theirPhoto)}}),
         api("card_start", {{"visitor_token", me}, {"photo_id", missingPhoto}}), "card_start");
    for (const char* action : {"card_status", "card_fit", "card_order", "card_pay_sumup"})
        same(api(action, {{"visitor_token", me}, {"order_id", theirOrder}}),
             api(action, {{"visitor_token", me}, {"order_id", missingOrder}}), action);
    (void)myPhoto;
}

} // namespace

namespace {

// The shipped connection limits (2,000 connections, 64 requests in progress
// per address) and body rate, on two workers.
class BodyFlood : public SlowClients {
protected:
    std::string extraConfig() const override { return "[http]\nthreads = 2\n"; }
};

// 2,800 form bodies that trickle a byte every half second from 47 addresses,
// each opened again as soon as the server closes it: more than the server
// holds. The slowest bodies make room for fresh requests, and once their
// grace is over the minimum rate ends them.
TEST_F(BodyFlood, TricklingBodiesMakeRoomForFreshRequests)
{
    constexpr int kTricklers = 2800;
    const std::string head = "POST " + apiTarget("console_login") +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 60000\r\n\r\np";
    struct Trickler {
        int fd = -1;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Trickler> tricklers(kTricklers);
    auto open = [&](int i) {
        Trickler& t = tricklers[std::size_t(i)];
        if (t.fd >= 0)
            ::close(t.fd);
        t.fd = connectTo(server.port(), "127.4." + std::to_string(1 + i / 60) + ".1");
        t.since = std::chrono::steady_clock::now();
        if (t.fd >= 0)
            ::send(t.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    auto gone = [](int fd) {
        char c;
        return fd < 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    };
    for (int i = 0; i < kTricklers; ++i)
        open(i);
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> refill{true}, done{false};
    std::atomic<int> reopened{0};
    std::thread trickle([&] {
        while (!done) {
            for (int i = 0; i < kTricklers; ++i) {
                if (refill && gone(tricklers[std::size_t(i)].fd)) {
                    open(i);
                    ++reopened;
                }
                if (tricklers[std::size_t(i)].fd >= 0)
                    ::send(tricklers[std::size_t(i)].fd, "i", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // 19 fresh visitors over the next 7 s, each on a new connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int served = 0;
    std::vector<double> ms;
    for (int i = 0; i < 19; ++i) {
        const auto t = std::chrono::steady_clock::now();
        HttpClient fresh(server.port(), "127.0.5." + std::to_string(1 + i), 2000);
        served += fresh.get(apiTarget("health")).status == 200;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    refill = false;
    const double freshUntil = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(ms.begin(), ms.end());
    std::printf("%d trickling bodies (%d opened again): %d of 19 fresh requests served within %.1f s "
                "(median %.0f ms, max %.0f ms)\n",
                kTricklers, reopened.load(), served, freshUntil, ms[9], ms.back());
    RecordProperty("fresh_served_of_19", std::to_string(served));
    EXPECT_EQ(served, 19);
    // The first ones' grace (10 s) is over by 11.5 s, with some 20 bytes
    // sent, far below 1 KiB/s: the server has ended every one of them.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(11500))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    trickle.join();
    int early = 0, closed = 0;
    for (const Trickler& t : tricklers) {
        if (t.fd >= 0 && t.since < t0) {
            ++early;
            closed += gone(t.fd);
        }
        if (t.fd >= 0)
            ::close(t.fd);
    }
    std::printf("of the %d still from the first wave, %d closed by the server after 11.5 s\n", early, closed);
    EXPECT_EQ(closed, early);
}

} // namespace

namespace {

// console_login as a browser sends it, with the Host and Origin given.
HttpResponse consoleLogin(int port, const std::string& pin, const std::string& host, const std::string& origin,
                          const std::string& extra = {})
{
    const std::string body = "pin=" + urlEncode(pin);
    HttpClient c(port);
    return c.raw("POST " + apiTarget("console_login") + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A page under a name of its own that points the name at the stand (DNS
// rebinding) sends a Host and an Origin that agree: not the console's.
TEST_F(Hostile, TheConsoleTakesItsOwnOriginNotWhateverTheHostSays)
{
    const std::string port = std::to_string(server.port());
    const auto rebound = consoleLogin(server.port(), pin, "rebind.example:" + port, "http://rebind.example:" + port);
    EXPECT_EQ(rebound.status, 403) << rebound.body;
    EXPECT_EQ(rebound.header("set-cookie"), "");
    // The stand by its address, on the LAN or loopback.
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port})
        EXPECT_EQ(consoleLogin(server.port(), pin, host, "http://" + host).status, 200) << host;
    // Over plain HTTP the device cookie is no Secure one, or the browser
    // would drop it and never keep its own failure allowance.
    const auto plain = consoleLogin(server.port(), pin, "127.0.0.1:" + port, "http://127.0.0.1:" + port);
    const std::string cookies = plain.header("set-cookie");
    ASSERT_NE(cookies.find("zelvo_admin_device="), std::string::npos) << cookies;
    EXPECT_EQ(cookies.find("Secure"), std::string::npos) << cookies;
    const auto app = api("login", {{"pin", pin}});
    ASSERT_EQ(app.status, 200);
    EXPECT_EQ(app.header("set-cookie").find("Secure"), std::string::npos) << app.header("set-cookie");
}

// Behind nginx: the origin is the configured public one, and nginx says
// the request came over HTTPS.
class BehindProxy : public StandTest {
protected:
    std::string extraConfig() const override
    {
        return "[http]\ntrusted_proxies = [\"127.0.0.1\"]\npublic_origins = [\"https://stand.example.org\"]\n";
    }
};

TEST_F(BehindProxy, TheConsoleTakesOnlyTheConfiguredOriginAndSecureCookies)
{
    const std::string tls = "X-Forwarded-Proto: https\r\n";
    const auto in = consoleLogin(server.port(), pin, "stand.example.org", "https://stand.example.org", tls);
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string cookies = in.header("set-cookie");
    ASSERT_NE(cookies.find("zelvo_admin_device="), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("Secure"), std::string::npos) << cookies;
    // Any other origin, the stand's own address included, is foreign now.
    const std::string port = std::to_string(server.port());
    for (const auto& [host, origin] :
         std::vector<std::pair<std::string, std::string>>{{"127.0.0.1:" + port, "http://127.0.0.1:" + port},
                                                          {"rebind.example", "https://rebind.example"},
                                                          {"stand.example.org", "http://stand.example.org"}})
        EXPECT_EQ(consoleLogin(server.port(), pin, host, origin, tls).status, 403) << origin;
    const auto app = api("login", {{"pin", pin}}, {{"X-Forwarded-Proto", "https"}});
    ASSERT_EQ(app.status, 200);
    EXPECT_NE(app.header("set-cookie").find("; Secure"), std::string::npos) << app.header("set-cookie");
}

} // namespace

namespace {

// A burst of big uploads decodes in many threads at once; what they took
// must go back to the system once the burst is over, not stay resident.
TEST_F(Hostile, MemoryOfAnUploadBurstIsGivenBack)
{
    const Bytes big = smallJpeg(6000, 4000, 7);
    ASSERT_EQ(upload("robot_manual", robotToken, smallJpeg()).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = server.rssKiB();
    std::atomic<int> ok{0};
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> uploads;
        for (int i = 0; i < 8; ++i)
            uploads.emplace_back([&] {
                HttpClient c(server.port(), {}, 60000);
                const std::string boundary = "zelvo-burst";
                ok += c.request("POST", apiTarget("robot_manual"),
                                {{"X-Device-Token", robotToken},
                                 {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                multipartBody(boundary, {}, big))
                          .status == 200;
            });
        for (auto& t : uploads)
            t.join();
    }
    EXPECT_EQ(ok, 16);
    const long peak = server.peakRssKiB();
    // The renditions of the last photos are made after their answers, on
    // one thread: wait for them, bounded.
    const auto t0 = std::chrono::steady_clock::now();
    long after = server.rssKiB();
    while (after > before + 32 * 1024 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = server.rssKiB();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("RSS before %ld MB, peak %ld MB, %.1f s after a burst of 16 uploads of 24 MP (8 at once) %ld MB\n",
                before / 1024, peak / 1024, s, after / 1024);
    RecordProperty("rss_after_burst_mb", std::to_string(after / 1024));
    EXPECT_LT(after, before + 32 * 1024) << "peak " << peak / 1024 << " MB";
}

} // namespace

namespace {

// A URL's query is written to logs on the way (a proxy's error log quotes
// the request line): the PIN may come in a form body instead, and no log
// line of ours holds it either way.
TEST_F(Hostile, ThePinTravelsInAFormBodyAndNoLogLineHoldsIt)
{
    HttpClient c(server.port());
    const auto in = c.request("POST", apiTarget("login"), {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "pin=" + urlEncode(pin));
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_FALSE(in.json().value("admin_token", "").empty()) << in.body;
    const auto wrong =
        c.request("POST", apiTarget("login"), {{"Content-Type", "application/x-www-form-urlencoded"}}, "pin=73519086");
    EXPECT_EQ(wrong.status, 403) << wrong.body;
    EXPECT_EQ(api("login", {{"pin", "73519087"}}).status, 403);
    const std::string log = server.stderrText();
    EXPECT_NE(log.find("login 200"), std::string::npos) << log;
    for (const std::string& secret : {pin, std::string("73519086"), std::string("73519087")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

// Control and format characters in what people type: city "Leipzig\r\nX"
// printed a line break on the card, a street with U+202E printed mirrored,
// a device name with C1 controls reached the console. Every field a person
// fills in refuses them with a German sentence naming the character.
TEST_F(Hostile, ControlAndFormatCharactersAreRefusedInEveryTypedField)
{
    const std::string gallery = galleryToken();
    ASSERT_EQ(admin("admin_next").status, 200);
    struct Bad {
        const char* name;
        std::string text;
        const char* code;
    };
    const Bad bad[] = {
        {"CR LF", "Leipzig\r\nX", nullptr},
        {"C1 NEL", "Oma\u0085Hildegard", "U+0085"},
        {"C1 CSI", "Eva\u009B2J", "U+009B"},
        {"right-to-left override", "\u202E7 EAST", "U+202E"},
        {"left-to-right mark", "Nord\u200E", "U+200E"},
        {"isolate", "Nord\u2066x\u2069", "U+2066"},
        {"line separator", "Nord\u2028Süd", "U+2028"},
        {"paragraph separator", "Nord\u2029Süd", "U+2029"},
        {"zero-width space", "Nord\u200BSüd", "U+200B"},
        {"BEL", "Nord\x07", "U+0007"},
    };
    const std::string invite = this->invite;
    int n = 0;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        advance(61 * 1000); // each its own minute of every budget
        const std::vector<std::pair<const char*, HttpResponse>> answers = {
            {"unlock name", api("submit_unlock", {{"token", gallery}, {"name", b.text}, {"contact", "0171 1"}})},
            {"unlock contact", api("submit_unlock", {{"token", gallery}, {"name", "Eva"}, {"contact", b.text}})},
            {"photographer name", api("register_photographer", {{"reg_token", invite}, {"name", b.text}})},
        };
        for (const auto& [field, r] : answers) {
            EXPECT_EQ(r.status, 400) << field << ": " << r.body;
            const std::string error = r.json().value("error", "");
            if (b.code) {
                EXPECT_NE(error.find(b.code), std::string::npos) << field << ": " << error;
            }
            EXPECT_NE(error.find("„"), std::string::npos) << field << ": " << error;
        }
        const auto added = runServerCommand({"device", "add", "display", b.text, "--data", dir});
        EXPECT_NE(added.exitCode, 0) << added.out;
        ++n;
    }
    EXPECT_EQ(n, 10);
    // A message may have lines; the same characters in it are refused.
    EXPECT_EQ(api("submit_unlock",
                  {{"token", gallery},
                   {"name", "Eva"},
                   {"contact", "0171 1"},
                   {"message", "Hallo,\r\nbitte freischalten.\nDanke"}})
                  .status,
              200);
    advance(61 * 1000);
    EXPECT_EQ(api("submit_unlock",
                  {{"token", gallery}, {"name", "Eva"}, {"contact", "0171 1"}, {"message", "Hallo \u202Eetlahcs"}})
                  .status,
              400);
    // Scripts and emoji with their joiners pass.
    EXPECT_EQ(
        api("register_photographer", {{"reg_token", invite}, {"name", "فاطمة‌ 👩‍💻 李伟"}}).status,
        200);
    const std::string devices = cli({"device", "list"});
    EXPECT_EQ(devices.find("Nord"), std::string::npos) << devices;
}

} // namespace
