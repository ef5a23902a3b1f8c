// The request reader without a socket: bytes from a buffer, handed over
// whole and one at a time, as a client may trickle them. Over TCP the
// pieces are whatever the kernel coalesced, so the reader's own bookkeeping
// across pieces (lines scanned for a bare LF, header bytes counted, folds
// told from values in place) is only reached reliably here.

#include "http/RequestChecks.h"
#include "http/RequestReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelvo::detail {
namespace {

using Step = RequestReader::Step;

struct Listener final : RequestReader::Listener {
    bool withinLimit = true;
    int headerCalls = 0;
    std::string taken;
    std::size_t extensionBytes = 0;

    bool started(RequestReader&) override { return withinLimit; }
    std::optional<Reply> headers(RequestReader&) override
    {
        ++headerCalls;
        return std::nullopt;
    }
    std::optional<Reply> body(std::string_view data) override
    {
        taken.append(data);
        return std::nullopt;
    }
    std::optional<Reply> extensions(std::size_t size) override
    {
        extensionBytes += size;
        return std::nullopt;
    }
};

struct Outcome {
    Step step = Step::More;
    int status = 0;
    std::string error;
};

// Drives the reader as the connection does: parse what is buffered, add
// the next piece when the parser wants more. More: the bytes ran out.
Outcome feed(RequestReader& reader, beast::flat_buffer& in, std::string_view bytes, std::size_t piece)
{
    std::size_t at = 0;
    bool needMore = false;
    for (;;) {
        if (needMore || in.size() == 0) {
            if (at == bytes.size())
                return {Step::More, 0, {}};
            const std::size_t n = std::min(piece, bytes.size() - at);
            const auto room = in.prepare(n);
            std::memcpy(room.data(), bytes.data() + at, n);
            in.commit(n);
            at += n;
            needMore = false;
        }
        switch (reader.parse(in)) {
        case Step::More:
            needMore = true;
            break;
        case Step::Parsed:
            break;
        case Step::Refused: {
            const Reply r = reader.refusal();
            return {Step::Refused, r.status, r.body.value("error", "")};
        }
        case Step::Complete:
            return {Step::Complete, 0, {}};
        }
    }
}

struct Hostile {
    const char* what;
    std::string bytes;
    int status;
    const char* error;
};

std::vector<Hostile> hostile()
{
    const std::string get = "GET /zelvo/api.php?action=robot_poll HTTP/1.1\r\nHost: stand\r\n";
    const std::string post = "POST /zelvo/api.php?action=robot_upload HTTP/1.1\r\nHost: stand\r\n";
    return {
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400, kNoHost},
        {"two Hosts", get + "Host: other\r\n\r\n", 400, kTwoHosts},
        {"both framings", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", 400, kTeAndCl},
        {"both framings, length first", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         kTeAndCl},
        {"a coding other than chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, kTeUnsupported},
        {"a length list", post + "Content-Length: 4, 4\r\n\r\nabcd", 400, kBadLength},
        {"a signed length", post + "Content-Length: +4\r\n\r\nabcd", 400, kBadLength},
        {"two lengths that differ", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400, kLengthsDiffer},
        {"a folded header", get + "X-Device-Token: abc\r\n def\r\n\r\n", 400, kFolded},
        {"a header ended by LF alone", "GET / HTTP/1.1\r\nHost: stand\n\r\n", 400, kBareLf},
        {"a request line ended by LF alone", "GET / HTTP/1.1\nHost: stand\r\n\r\n", 400, kBareLf},
        {"a bare CR in a value", get + "X-Admin-Token: a\rb\r\n\r\n", 400, kBareCr},
        {"a control character",
         get +
             "X-Admin-Token: a\x01"
             "b\r\n\r\n",
         400, kControlHeader},
        {"a NUL in a header", get + std::string("X-Admin-Token: a\0b\r\n\r\n", 22), 400, kNulHeader},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: stand\r\n\r\n", 505, kVersion},
        {"a space in the target", "GET /a b HTTP/1.1\r\nHost: stand\r\n\r\n", 400, kUnreadable},
        {"PUT", "PUT / HTTP/1.1\r\nHost: stand\r\n\r\n", 405, kMethod},
        {"a NUL in the query", "GET /?a=%00 HTTP/1.1\r\nHost: stand\r\n\r\n", 400, kNulField},
        {"a target too long", "GET /" + std::string(kMaxTarget, 'a') + " HTTP/1.1\r\nHost: stand\r\n\r\n", 414,
         kTargetTooLong},
        {"a request line that never ends", "GET /" + std::string(kMaxTarget + 100, 'a'), 414, kTargetTooLong},
        {"a header block too large", get + "X-Pad: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", 431,
         kHeaderTooLarge},
        {"a chunk size line ended by LF alone", post + "Transfer-Encoding: chunked\r\n\r\n4\nabcd\r\n0\r\n\r\n", 400,
         kBodyUnreadable},
        {"a chunk size line that never ends",
         post + "Transfer-Encoding: chunked\r\n\r\n4;" + std::string(kMaxHeaderBytes + 10, 'x'), 400, kBodyUnreadable},
    };
}

TEST(RequestReader, RefusesHostileFramingHoweverItIsSplit)
{
    for (const auto& c : hostile())
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            Listener listener;
            RequestReader reader(listener, 10);
            reader.next(SteadyClock::now());
            beast::flat_buffer in;
            const Outcome o = feed(reader, in, c.bytes, piece);
            ASSERT_EQ(o.step, Step::Refused);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.error, c.error);
        }
}

TEST(RequestReader, TakesAHeaderBlockUpToItsLimitHoweverItIsSplit)
{
    // Beast parses nothing until the whole block is in when its first piece
    // did not hold the request line: a long block is not a long target.
    const std::string bytes = "GET /zelvo/api.php?action=robot_poll HTTP/1.1\r\nHost: stand\r\nCookie: " +
        std::string(kMaxHeaderBytes - 200, 'c') + "\r\n\r\n";
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), bytes.size()}) {
        SCOPED_TRACE(piece);
        Listener listener;
        RequestReader reader(listener, 10);
        reader.next(SteadyClock::now());
        beast::flat_buffer in;
        const Outcome o = feed(reader, in, bytes, piece);
        EXPECT_EQ(o.step, Step::Complete) << o.status << " " << o.error;
    }
}

TEST(RequestReader, AFramingFaultWinsOverTheAddressLimit)
{
    // Counted first, refused for its framing: the busy address hears what is
    // wrong with the request, and only a sound one hears 429.
    Listener listener;
    listener.withinLimit = false;
    RequestReader reader(listener, 10);
    for (const auto& [bytes, status] : std::vector<std::pair<std::string, int>>{
             {"GET / HTTP/1.1\r\n\r\n", 400}, {"GET / HTTP/1.1\r\nHost: stand\r\n\r\n", 429}}) {
        reader.next(SteadyClock::now());
        beast::flat_buffer in;
        EXPECT_EQ(feed(reader, in, bytes, bytes.size()).status, status) << bytes;
    }
    EXPECT_EQ(listener.headerCalls, 0);
}

TEST(RequestReader, ReadsPipelinedRequestsAndTheirKeepAlive)
{
    Listener listener;
    RequestReader reader(listener, 10);
    reader.peer("127.0.0.1", true);
    const std::string bytes = "POST /zelvo/api.php?action=a&x=1 HTTP/1.1\r\nHost: stand\r\nX-Real-IP: 10.0.0.7\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n3;note=yes\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                              "GET /zelvo/photo.php HTTP/1.0\r\n\r\n";
    for (const std::size_t piece : {std::size_t(1), bytes.size()}) {
        SCOPED_TRACE(piece);
        listener.taken.clear();
        listener.extensionBytes = 0;
        beast::flat_buffer in;
        reader.next(SteadyClock::now());
        ASSERT_EQ(feed(reader, in, bytes, piece).step, Step::Complete);
        EXPECT_EQ(reader.path(), "/zelvo/api.php");
        EXPECT_EQ(reader.request().fields.at("x"), "1");
        EXPECT_EQ(reader.request().clientIp, "10.0.0.7"); // from a trusted proxy
        EXPECT_EQ(reader.method(), Method::Post);
        EXPECT_EQ(listener.taken, "abcde");
        EXPECT_EQ(listener.extensionBytes, std::string(";note=yes").size());
        EXPECT_TRUE(reader.keepAlive());
        // The second request: what is left in the buffer, and the rest.
        reader.next(SteadyClock::now());
        const std::string_view rest = std::string_view(bytes).substr(bytes.find("GET "));
        const std::size_t buffered = in.size();
        ASSERT_EQ(feed(reader, in, rest.substr(buffered), piece).step, Step::Complete);
        EXPECT_EQ(reader.path(), "/zelvo/photo.php");
        EXPECT_EQ(reader.head().version, 10);
        EXPECT_FALSE(reader.keepAlive());
    }
    EXPECT_EQ(listener.headerCalls, 4);
}

TEST(RequestReader, BelievesXRealIpOnlyFromATrustedPeer)
{
    Listener listener;
    RequestReader reader(listener, 10);
    reader.peer("192.168.1.20", false);
    reader.next(SteadyClock::now());
    beast::flat_buffer in;
    const std::string bytes =
        "GET / HTTP/1.1\r\nHost: stand\r\nX-Real-IP: 10.0.0.7\r\nX-Forwarded-Proto: https\r\n\r\n";
    ASSERT_EQ(feed(reader, in, bytes, bytes.size()).step, Step::Complete);
    EXPECT_EQ(reader.request().clientIp, "192.168.1.20");
    EXPECT_FALSE(reader.request().viaTls);
}

TEST(RequestReader, TheHeaderDeadlineHoldsUntilTheHeaderIsIn)
{
    Listener listener;
    RequestReader reader(listener, 10);
    const auto now = SteadyClock::now();
    reader.next(now);
    beast::flat_buffer in;
    const std::string bytes = "POST / HTTP/1.1\r\nHost: stand\r\nContent-Length: 3\r\n\r\nab";
    EXPECT_EQ(feed(reader, in, bytes.substr(0, 20), 1).step, Step::More);
    EXPECT_EQ(reader.deadline(), now + std::chrono::seconds(10));
    EXPECT_EQ(feed(reader, in, bytes.substr(20), 1).step, Step::More); // the body's last byte is missing
    EXPECT_TRUE(reader.headerDone());
    EXPECT_TRUE(reader.bodyFollows());
    EXPECT_EQ(reader.deadline(), SteadyClock::time_point::max()); // the body's pace is the receiver's
}

} // namespace
} // namespace zelvo::detail
