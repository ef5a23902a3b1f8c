#include "http/UrlEncoded.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelvo {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parsed(std::string_view text)
{
    Pairs out;
    EXPECT_TRUE(parseUrlEncoded(text, [&](std::string k, std::string v) {
        out.emplace_back(std::move(k), std::move(v));
        return true;
    })) << text;
    return out;
}

// As libmicrohttpd 0.9.75 read query strings, but for the empty pieces.
TEST(ParseUrlEncoded, ReadsQueriesAsTheServerAlwaysHas)
{
    const struct {
        std::string text;
        Pairs pairs;
    } cases[] = {
        {"action=poll&t=AbC-_9", {{"action", "poll"}, {"t", "AbC-_9"}}},
        {"a=1+2", {{"a", "1 2"}}},
        {"a=1%2B2", {{"a", "1+2"}}},
        {"a=1%2b2&b=%20", {{"a", "1+2"}, {"b", " "}}},
        {"k+ey%41=v", {{"k eyA", "v"}}},
        {"a=%C3%A4%e4", {{"a", "\xc3\xa4\xe4"}}},
        {"a=%26b%3Dc", {{"a", "&b=c"}}},
        {"a%3Db=c", {{"a=b", "c"}}},
        {"a=%zz&b=x%&c=x%4&d=%4G&e=%%41&f=%+1",
         {{"a", "%zz"}, {"b", "x%"}, {"c", "x%4"}, {"d", "%4G"}, {"e", "%A"}, {"f", "% 1"}}},
        {"a=%00b", {{"a", "\0b"s}}},
        {"%00=v", {{"\0"s, "v"}}},
        {"a", {{"a", ""}}},
        {"a&b=2", {{"a", ""}, {"b", "2"}}},
        {"a=", {{"a", ""}}},
        {"=v&=", {{"", "v"}, {"", ""}}},
        {"a=b=c&d==", {{"a", "b=c"}, {"d", "="}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}},
        {"&&a=1&&b&", {{"a", "1"}, {"b", ""}}},
        {"", {}},
        {"&", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.pairs) << c.text;
}

TEST(ParseUrlEncoded, StopsWhenTheReceiverSaysSo)
{
    Pairs seen;
    EXPECT_FALSE(parseUrlEncoded("a=1&b=2&c=3", [&](std::string k, std::string v) {
        seen.emplace_back(std::move(k), std::move(v));
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (Pairs{{"a", "1"}, {"b", "2"}}));
}

// A path shares the escapes with a query, not its '+'; the buffer is reused
// from request to request, so what it held before must not show through.
TEST(DecodePath, DecodesEscapesButKeepsPlus)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/zelvo/api.php", "/zelvo/api.php"},
        {"/a+b", "/a+b"},
        {"/a%2Bb%20c", "/a+b c"},
        {"/%C3%A4%2f", "/\xc3\xa4/"},
        {"/%zz/%4/%", "/%zz/%4/%"},
        {"/%00x", "/\0x"s},
        {"", ""},
    };
    std::string out = "left over from the last request";
    for (const auto& c : cases) {
        decodePath(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

} // namespace
} // namespace zelvo
