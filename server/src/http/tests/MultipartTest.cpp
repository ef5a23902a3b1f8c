#include "http/Multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zelvo {
namespace {

using namespace std::string_literals;

struct Seen {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;
    std::string data;
    bool ended = false;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{" << s.name << ", " << (s.filename ? "\"" + *s.filename + "\"" : "no file") << ", " << s.contentType
              << ", " << s.data.size() << " bytes, " << (s.ended ? "ended" : "open") << "}";
}

struct Outcome {
    std::vector<Seen> parts;
    bool ok = false;
    std::string error;
};

// Feeds `body` in the pieces that `cuts` (ascending offsets) make.
Outcome readCut(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& cuts)
{
    Outcome out;
    MultipartReader::Callbacks cb;
    cb.onPart = [&](const MultipartReader::Part& p) {
        if (!out.parts.empty()) {
            EXPECT_TRUE(out.parts.back().ended) << "a part begins before the last one ended";
        }
        out.parts.push_back({p.name, p.filename, p.contentType, {}, false});
        return true;
    };
    cb.onData = [&](const char* d, std::size_t n) {
        if (out.parts.empty() || out.parts.back().ended || n == 0) {
            ADD_FAILURE() << "data outside a part, or none";
            return false;
        }
        out.parts.back().data.append(d, n);
        return true;
    };
    cb.onPartEnd = [&] {
        if (out.parts.empty() || out.parts.back().ended) {
            ADD_FAILURE() << "a part ended that was not open";
            return false;
        }
        out.parts.back().ended = true;
        return true;
    };
    MultipartReader reader(boundary, cb);
    std::size_t at = 0;
    bool fed = true;
    for (const std::size_t cut : cuts) {
        fed = reader.feed(body.data() + at, cut - at) && fed;
        at = cut;
    }
    fed = reader.feed(body.data() + at, body.size() - at) && fed;
    out.ok = reader.finish() && fed;
    out.error = reader.error();
    return out;
}

Outcome readInPieces(const std::string& boundary, std::string_view body, std::size_t piece)
{
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < body.size(); at += piece)
        cuts.push_back(at);
    return readCut(boundary, body, cuts);
}

const std::string kBoundary = "----WebKitFormBoundaryq1Ws5dBKTn8ItZ8p";

// What a photo part may hold: CRLFs, dashes, NULs, the boundary without the
// CRLF before it, the delimiter short of its last byte or with one dash less,
// and a CR right before the real delimiter.
std::string trickyFileData()
{
    return "\xff\xd8\xff\xe0"s + "\0\0\r\n"s + "--" + "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "\r\n-" +
        kBoundary + "\r\r\n--\n--" + kBoundary + "\n--" + kBoundary + "--" + "\r\n\r\n" + "\0\xff\xd9\r"s;
}

std::string realisticBody()
{
    const std::string b = "--" + kBoundary;
    return "This is a preamble, to be skipped.\r\n" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"round\"\r\n\r\n17\r\n" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"caption\"\r\n\r\nGrüße aus\r\nBerlin\r\n" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"photo\"; filename=\"IMG 0001.jpg\"\r\n" +
        "Content-Type: image/jpeg\r\n\r\n" + trickyFileData() + "\r\n" + b + "--\r\nAn epilogue, skipped too.\r\n";
}

const std::vector<Seen> kRealisticParts = {
    {"round", std::nullopt, "", "17", true},
    {"caption", std::nullopt, "", "Grüße aus\r\nBerlin", true},
    {"photo", "IMG 0001.jpg", "image/jpeg", trickyFileData(), true},
};

TEST(MultipartReader, ReadsTheSameHoweverTheBodyIsSplit)
{
    const std::string body = realisticBody();
    const Outcome whole = readCut(kBoundary, body, {});
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.parts, kRealisticParts);

    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        const Outcome split = readCut(kBoundary, body, {cut});
        ASSERT_TRUE(split.ok) << "split at " << cut << ": " << split.error;
        ASSERT_EQ(split.parts, kRealisticParts) << "split at " << cut;
    }
    // Every offset at once, and pieces that end in other places inside the
    // delimiter each time.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), kBoundary.size() + 3, std::size_t(64)}) {
        const Outcome pieces = readInPieces(kBoundary, body, piece);
        ASSERT_TRUE(pieces.ok) << "pieces of " << piece << ": " << pieces.error;
        EXPECT_EQ(pieces.parts, kRealisticParts) << "pieces of " << piece;
    }
}

std::string part(std::string_view headers, std::string_view data, std::string_view boundary = "xYz")
{
    return "--"s.append(boundary) + "\r\n" + std::string(headers) + "\r\n\r\n" + std::string(data) + "\r\n";
}

std::string closing(std::string_view boundary = "xYz") { return "--"s.append(boundary) + "--\r\n"; }

// A header block of exactly `size` bytes, its blank line included.
std::string headerBlockOf(std::size_t size)
{
    const std::string start = "Content-Disposition: form-data; name=\"a\"\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p');
}

std::string manyParts(std::size_t n)
{
    std::string body;
    for (std::size_t i = 0; i < n; ++i)
        body += part("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"", "v");
    return body + closing();
}

TEST(MultipartReader, ReadsTheEdgesOfWhatSendersWrite)
{
    struct Case {
        const char* label;
        std::string body;
        std::vector<Seen> parts;
    };
    const std::vector<Case> cases = {
        {"no parts at all", closing(), {}},
        {"no preamble, blanks after the boundary, boundaries in the epilogue",
         "--xYz \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xYz--\r\n--xYz\r\nnot a part",
         {{"a", std::nullopt, "", "1", true}}},
        {"names and parameters in any case, escapes in quotes",
         part("content-disposition: FORM-DATA; NAME=plain; FileName=\"a \\\"b\\\\c\\\".jpg\"\r\nCONTENT-TYPE: "
              "image/jpeg",
              "x") +
             closing(),
         {{"plain", "a \"b\\c\".jpg", "image/jpeg", "x", true}}},
        {"an empty filename, as for a file input left empty, and empty data",
         part("Content-Disposition: form-data; name=\"photo\"; filename=\"\"\r\nContent-Type: application/octet-stream",
              "") +
             closing(),
         {{"photo", "", "application/octet-stream", "", true}}},
        {"a folded header line and filename* beside filename",
         part("Content-Disposition: form-data;\r\n\tname=\"a\"; filename*=UTF-8''%C3%A4.jpg; filename=\"ae.jpg\"",
              "z") +
             closing(),
         {{"a", "ae.jpg", "", "z", true}}},
        {"a header block of exactly the limit",
         part(headerBlockOf(MultipartReader::kMaxHeaderBytes), "1") + closing(),
         {{"a", std::nullopt, "", "1", true}}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.body.size(), std::size_t(1)}) {
            const Outcome out = readInPieces("xYz", c.body, piece);
            EXPECT_TRUE(out.ok) << c.label << ": " << out.error;
            EXPECT_EQ(out.parts, c.parts) << c.label;
        }
    }
    const Outcome most = readCut("xYz", manyParts(MultipartReader::kMaxParts), {});
    EXPECT_TRUE(most.ok) << most.error;
    EXPECT_EQ(most.parts.size(), MultipartReader::kMaxParts);
}

TEST(MultipartReader, RefusesMalformedBodies)
{
    const std::string cd = "Content-Disposition: form-data; name=\"a\"";
    struct Case {
        const char* label;
        std::string body;
        const char* why; // a piece of error()
    };
    const std::vector<Case> cases = {
        {"no closing boundary", part(cd, "1") + "--xYz\r\n" + cd + "\r\n\r\n2", "before the closing boundary"},
        {"ends right after a boundary", part(cd, "1") + "--xYz", "before the closing boundary"},
        {"ends inside the headers", "--xYz\r\n" + cd + "\r\n", "inside a part's headers"},
        {"header block one byte over the limit",
         part(headerBlockOf(MultipartReader::kMaxHeaderBytes + 1), "1") + closing(), "longer than 8 KiB"},
        {"a header line that never ends", "--xYz\r\n" + cd + "\r\nX-Pad: " + std::string(20000, 'p'),
         "longer than 8 KiB"},
        {"no blank line after the headers", "--xYz\r\n" + cd + "\r\nhello\r\n" + closing(), "Name: value"},
        {"another boundary than the one announced", part(cd, "1", "abc") + closing("abc"), "no boundary"},
        {"the boundary runs on", "--xYzW\r\n" + cd + "\r\n\r\n1\r\n" + closing(), "followed by other characters"},
        {"the boundary runs on inside data", part(cd, "1") + "--xYzQ\r\n" + closing(), "followed by other characters"},
        {"a single dash after the boundary", part(cd, "1") + "--xYz-\r\n", "single '-'"},
        {"a boundary line ended by LF alone", "--xYz\n" + cd + "\r\n\r\n1\r\n" + closing(), "other characters"},
        {"a header line ended by LF alone", "--xYz\r\n" + cd + "\n\r\n1\r\n" + closing(), "CRLF"},
        {"a control character in a header", part(cd + "\x01", "1") + closing(), "control character"},
        {"too many parts", manyParts(MultipartReader::kMaxParts + 1), "more than 64 parts"},
        {"no Content-Disposition", part("Content-Type: text/plain", "1") + closing(), "no Content-Disposition"},
        {"two Content-Dispositions", part(cd + "\r\n" + cd, "1") + closing(), "twice"},
        {"not form-data", part("Content-Disposition: attachment; name=\"a\"", "1") + closing(), "not form-data"},
        {"no name", part("Content-Disposition: form-data; filename=\"a.jpg\"", "1") + closing(), "no name"},
        {"two names", part("Content-Disposition: form-data; name=a; name=b", "1") + closing(), "twice"},
        {"an unclosed quote", part("Content-Disposition: form-data; name=\"a", "1") + closing(), "cannot be read"},
        {"the headers begin folded", part(" " + cd, "1") + closing(), "continuation"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.body.size(), std::size_t(1)}) {
            const Outcome out = readInPieces("xYz", c.body, piece);
            EXPECT_FALSE(out.ok) << c.label;
            EXPECT_NE(out.error.find(c.why), std::string::npos) << c.label << ": " << out.error;
        }
    }
}

TEST(MultipartReader, RefusesABoundaryNoSenderMayUse)
{
    for (const std::string& boundary : {""s, std::string(71, 'b'), "ends in a space "s, "semi;colon"s}) {
        MultipartReader reader(boundary, {});
        const std::string body = "--" + boundary + "--\r\n";
        EXPECT_FALSE(reader.feed(body.data(), body.size()) && reader.finish()) << boundary;
        EXPECT_FALSE(reader.error().empty()) << boundary;
    }
}

TEST(MultipartReader, StopsWhenTheReceiverSaysSo)
{
    const std::string body = realisticBody();
    enum class Stop { AtPart, AtData, AtPartEnd };
    for (const Stop stop : {Stop::AtPart, Stop::AtData, Stop::AtPartEnd}) {
        int calls = 0;
        int callsAtStop = -1;
        const auto answer = [&](Stop here) {
            ++calls;
            if (here == stop && callsAtStop < 0) {
                callsAtStop = calls;
                return false;
            }
            return true;
        };
        MultipartReader reader(kBoundary,
                               {[&](const MultipartReader::Part&) { return answer(Stop::AtPart); },
                                [&](const char*, std::size_t) { return answer(Stop::AtData); },
                                [&] { return answer(Stop::AtPartEnd); }});
        EXPECT_FALSE(reader.feed(body.data(), body.size()));
        EXPECT_FALSE(reader.finish());
        EXPECT_NE(reader.error().find("receiver"), std::string::npos) << reader.error();
        EXPECT_EQ(calls, callsAtStop) << "a callback ran after one said stop";
    }
}

// Bytes like a photo's, with CRs and near-delimiters every so often, so that
// the reader has to hold back now and then.
std::string photoLikeData(std::size_t size, const std::string& boundary)
{
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xff);
    }
    const std::string nearMiss = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "X";
    for (std::size_t at = 1000; at + nearMiss.size() < size; at += 65521)
        data.replace(at, nearMiss.size(), nearMiss);
    return data;
}

TEST(MultipartReader, StreamsALargePartWithoutHoldingIt)
{
    const std::string data = photoLikeData(4 * 1024 * 1024, kBoundary);
    const std::string head = "--" + kBoundary +
        "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n" +
        "Content-Type: image/jpeg\r\n\r\n";
    const std::string body = head + data + "\r\n--" + kBoundary + "--\r\n";
    const std::size_t delimiter = kBoundary.size() + 4;

    std::string got;
    std::size_t largest = 0;
    std::vector<const char*> pointers;
    const auto reader = [&] {
        return std::make_unique<MultipartReader>(kBoundary,
                                                 MultipartReader::Callbacks{{},
                                                                            [&](const char* d, std::size_t n) {
                                                                                got.append(d, n);
                                                                                largest = std::max(largest, n);
                                                                                pointers.push_back(d);
                                                                                return true;
                                                                            },
                                                                            {}});
    };

    // In the pieces a socket gives: after each, all but what could still be
    // a delimiter has been handed on.
    const std::size_t piece = 64 * 1024;
    auto streamed = reader();
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::size_t n = std::min(piece, body.size() - at);
        ASSERT_TRUE(streamed->feed(body.data() + at, n)) << streamed->error();
        const std::size_t fedData = std::clamp(at + n, head.size(), head.size() + data.size()) - head.size();
        ASSERT_LE(got.size(), fedData);
        ASSERT_LT(fedData - got.size(), delimiter) << "held back after " << at + n << " bytes";
    }
    ASSERT_TRUE(streamed->finish()) << streamed->error();
    EXPECT_TRUE(got == data);
    EXPECT_LE(largest, piece);

    // In one piece, the data is handed on from the caller's buffer.
    got.clear();
    pointers.clear();
    auto whole = reader();
    ASSERT_TRUE(whole->feed(body.data(), body.size()) && whole->finish()) << whole->error();
    EXPECT_TRUE(got == data);
    for (const char* p : pointers)
        EXPECT_TRUE(p >= body.data() && p < body.data() + body.size()) << "data was copied";
}

TEST(MultipartReader, FindsTheBoundaryInTheContentType)
{
    const std::string seventy(70, 'b');
    const struct {
        std::string contentType;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryq1Ws5dBKTn8ItZ8p",
         "----WebKitFormBoundaryq1Ws5dBKTn8ItZ8p"},
        {"multipart/form-data; boundary=zelvo-ios-0F8A3C2E-9B1D-4E7F-A6C5-3D2B1A0F9E8D", // the app's
         "zelvo-ios-0F8A3C2E-9B1D-4E7F-A6C5-3D2B1A0F9E8D"},
        {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c/d=?\"", "a b:c/d=?"},
        {"multipart/form-data; boundary=\"a\\-b\"", "a-b"},
        {"multipart/form-data; boundary=" + seventy, seventy},
        {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc \"", std::nullopt},
        {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data; charset=utf-8", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"multipart/form-data-x; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded; boundary=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MultipartReader::boundaryOf(c.contentType), c.boundary) << c.contentType;
}

} // namespace
} // namespace zelvo
