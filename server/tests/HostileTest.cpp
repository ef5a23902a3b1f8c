// Clients that misbehave on purpose, each bounded in count and time.
#include "Stand.h"

#include <PhotoMetadata.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace zelvo::test;
using nlohmann::json;

namespace {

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
    while (buf.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char tmp[4096];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            break;
        buf.append(tmp, std::size_t(n));
    }
    return buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
}

// True when the server closes the socket within timeoutMs.
bool closedByServer(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

TEST_F(Hostile, UploadDeclaredLargerThanTheCapIsRefusedUnread)
{
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, uploadHead("Content-Length: " + std::to_string(30 * 1024 * 1024) + "\r\n")));
    EXPECT_EQ(readStatus(fd), 413);
    ::close(fd);
    EXPECT_LT(server.peakRssKiB(), 2 * kCapKiB);
    EXPECT_EQ(robot("robot_poll").status, 200);
}

TEST_F(Hostile, ChunkedUploadWithoutLengthIsCutAtTheCap)
{
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, uploadHead("Transfer-Encoding: chunked\r\n")));
    std::string part = "--zelvo-hostile\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n\r\n";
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
    Bytes jpeg = smallJpeg(64, 48);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
            jpeg[i + 6] = static_cast<unsigned char>(height);
            jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(width);
            return jpeg;
        }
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
    // picture: it does not decode to the declared size (checked at 1/8 scale).
    const auto forged = upload("robot_manual", robotToken, claimingSize(7000, 7000));
    EXPECT_EQ(forged.status, 400);
    EXPECT_EQ(forged.json()["error"], "Das Foto ist beschädigt oder unvollständig.");
    // Decoding in full would have needed 12 GiB, or 196 MB, for the pixels.
    EXPECT_LT(server.peakRssKiB(), 2 * kCapKiB);
    EXPECT_EQ(robot("robot_poll").status, 200);
}

TEST_F(Hostile, BrokenAndDisguisedFilesAreRefused)
{
    Bytes truncated = smallJpeg(128, 96);
    truncated.resize(truncated.size() - 40);
    const std::string html = "<html><script>alert(1)</script></html>";
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    Bytes sofOnly = smallJpeg(16, 16);
    sofOnly.resize(sofOnly.size() / 3); // header decodes, scan is missing
    for (const Bytes& b : {truncated, Bytes(html.begin(), html.end()), png, sofOnly, Bytes{0xFF, 0xD8}}) {
        const auto r = upload("robot_manual", robotToken, b);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    }
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"].size(), 0u);
}

TEST_F(Hostile, StalledClientsNeitherBlockOthersNorStay)
{
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(server.port(), "127.0.0.3");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /zelvo/api.php?action=robot_po"));
        stalled.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = robot("robot_poll");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 200);
    RecordProperty("poll_ms_with_20_stalled", std::to_string(ms));
    // Far below the stalled clients' time-out: they hold no thread.
    EXPECT_LT(ms, 900.0);
    // The connection time-out (1 s in this stand's zelvo.toml) drops them.
    int closed = 0;
    for (int fd : stalled) {
        closed += closedByServer(fd, 5000);
        ::close(fd);
    }
    EXPECT_EQ(closed, 20);
}

TEST_F(Hostile, ConnectionsPerAddressAreCapped)
{
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        fds.push_back(connectTo(server.port(), "127.0.0.4"));
        ASSERT_GE(fds.back(), 0);
    }
    // The 41st from the same address is accepted by the kernel and then
    // dropped by the server; another address still gets answers.
    const int extra = connectTo(server.port(), "127.0.0.4");
    ASSERT_GE(extra, 0);
    sendAll(extra, "GET " + apiTarget("health") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readStatus(extra, 3000), 0);
    ::close(extra);
    HttpClient other(server.port(), "127.0.0.5");
    EXPECT_EQ(other.get(apiTarget("health")).status, 200);
    for (int fd : fds)
        ::close(fd);
}

TEST_F(Hostile, ManyKeepAlivePollersAreAllServed)
{
    // 200 robots' worth of connections, spread over addresses as real
    // kiosks would be, each polling a few times on its own connection.
    std::vector<std::unique_ptr<HttpClient>> pollers;
    for (int i = 0; i < 200; ++i)
        pollers.push_back(std::make_unique<HttpClient>(server.port(), "127.0.1." + std::to_string(1 + i / 20)));
    int ok = 0;
    for (int round = 0; round < 3; ++round)
        for (auto& p : pollers)
            ok += p->get(apiTarget("robot_poll"), {{"X-Device-Token", robotToken}}).status == 200;
    EXPECT_EQ(ok, 600);
}

TEST_F(Hostile, MalformedRequestsGetAnAnswerAndDoNoHarm)
{
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET /zelvo/api.php?action=health HTTP/9.9\r\n\r\n",
        "GET /zelvo/api.php?action=health HTTP/1.1\r\nHost: x\r\nX-Device-Token: " + std::string(40000, 'a') + "\r\n\r\n",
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

} // namespace
