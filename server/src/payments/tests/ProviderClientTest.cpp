// The Nano node and SumUp clients against a provider on loopback: what they
// send, what they make of good, bad, slow and missing answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

#include "FakeHttpServer.h"
#include "TempDir.h"
#include "payments/Nano.h"
#include "payments/SumUp.h"

using namespace zelvo::payments;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStand = "nano_3t6k35gi95xu6tergt6p69ck76ogmitsa8mnijtpxm9fkcm736xtoncuohr3";
const std::string kVisitor = nanoAddressFromPublicKey(NanoPublicKey{});

// Short limits keep the slow-provider cases quick; the slow answer comes
// ten times later than the limit.
const HttpTimeouts kQuick{1000ms, 1000ms};
constexpr auto kSlow = 10000ms;

FakeHttpServer::Reply jsonReply(const json& body, unsigned status = 200) { return {status, body.dump(), 0ms}; }

NanoRaw raw(std::string_view decimal) { return parseNanoRaw(decimal).value(); }

} // namespace

TEST(NanoNodeClient, ReceivableBlocksPayTheMatchingOrder)
{
    const auto price = nanoPaymentRequest(kStand, 250, parseNanoRate("0.85").value(), 42).value();
    FakeHttpServer node([&](const FakeHttpServer::Request&) {
        return jsonReply({{"blocks",
                           {{"AAA1", {{"amount", nanoRawToString(price.amountRaw)}, {"source", std::string(kVisitor)}}},
                            {"AAA2", {{"amount", nanoRawToString(price.amountRaw - 1)}, {"source", "nano_x"}}}}}});
    });
    const auto client = makeCurlNanoNode(node.baseUrl(), kQuick);
    const auto blocks = client->receivable(std::string(kStand), 20, 1000);
    ASSERT_TRUE(blocks) << blocks.error();

    ASSERT_EQ(node.requests().size(), 1u);
    const auto sent = node.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.contentType, "application/json");
    EXPECT_EQ(json::parse(sent.body),
              json({{"action", "receivable"},
                    {"account", kStand},
                    {"count", "20"},
                    {"source", "true"},
                    {"sorting", "true"},
                    {"threshold", "1000"}}));

    ASSERT_EQ(blocks.value().size(), 2u);
    EXPECT_EQ(blocks.value()[0].sourceAccount, kVisitor);
    // Only the exact amount pays; one raw less (AAA2) is someone else's.
    const std::vector<NanoOpenOrder> open = {{42, price.amountRaw, 0, 2000}, {43, price.amountRaw + 1, 0, 2000}};
    const auto paid = matchNanoPayments(blocks.value(), open, {}, 1000);
    ASSERT_EQ(paid.size(), 1u);
    EXPECT_EQ(paid[0].orderId, 42);
    EXPECT_EQ(paid[0].blockHash, "AAA1");
}

TEST(NanoNodeClient, HistoryKeepsReceivesWithTheirTimeAndTheSendTheyTook)
{
    const std::string send(64, 'A');
    FakeHttpServer node([&](const FakeHttpServer::Request&) {
        return jsonReply({{"account", kStand},
                          {"history",
                           {{{"type", "state"},
                             {"subtype", "send"},
                             {"account", kStand},
                             {"amount", "5"},
                             {"hash", "S1"},
                             {"link", std::string(64, 'F')},
                             {"local_timestamp", "1700000200"}},
                            {{"type", "state"},
                             {"subtype", "receive"},
                             {"account", kStand},
                             {"amount", "1000000000000000000000000042"},
                             {"hash", "R1"},
                             {"link", send},
                             {"local_timestamp", "1700000100"}},
                            // A legacy receive names its send as "source".
                            {{"type", "receive"},
                             {"amount", "7"},
                             {"hash", "R0"},
                             {"source", "B0"},
                             {"local_timestamp", "1600000000"}}}},
                          {"previous", "OLDER"}});
    });
    const auto page = makeCurlNanoNode(node.baseUrl(), kQuick)->history(std::string(kStand), 50, "HEAD1");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(
        json::parse(node.requests().front().body),
        json(
            {{"action", "account_history"}, {"account", kStand}, {"count", "50"}, {"raw", "true"}, {"head", "HEAD1"}}));
    ASSERT_EQ(page.value().entries.size(), 3u);
    EXPECT_FALSE(page.value().entries[0].isReceive);
    EXPECT_EQ(page.value().entries[0].ownHash, "S1");
    const auto& r = page.value().entries[1];
    EXPECT_TRUE(r.isReceive);
    EXPECT_EQ(r.hash, send); // the payment's id is its send, as when it was receivable
    EXPECT_EQ(r.ownHash, "R1");
    EXPECT_EQ(r.amountRaw, raw("1000000000000000000000000042"));
    EXPECT_EQ(r.timestampSec, 1700000100);
    EXPECT_EQ(page.value().entries[2].hash, "B0");
    EXPECT_EQ(page.value().previous, "OLDER");
}

TEST(NanoNodeClient, WronglyTypedHistoryIsAnError)
{
    for (const json& entry : {json{{"type", "receive"}, {"amount", 12}, {"hash", "R1"}},
                              json{{"type", "receive"}, {"amount", "12"}, {"hash", "R1"}, {"local_timestamp", 5}},
                              json{{"type", "receive"}, {"amount", "12"}}, json("receive")}) {
        SCOPED_TRACE(entry.dump());
        FakeHttpServer node([&](const FakeHttpServer::Request&) { return jsonReply({{"history", {entry}}}); });
        const auto blocks = makeCurlNanoNode(node.baseUrl(), kQuick)->history(std::string(kStand), 5, "");
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error(), "Nano-Knoten: unverständliche Antwort.");
    }
}

TEST(NanoNodeClient, EmptyAnswersAndTheLegacyAction)
{
    FakeHttpServer node([](const FakeHttpServer::Request& request) {
        const auto body = json::parse(request.body);
        if (body["action"] == "account_history")
            return jsonReply({{"error", "Account not found"}});
        return jsonReply({{"blocks", ""}});
    });
    const auto client = makeCurlNanoNode(node.baseUrl(), kQuick, true);
    const auto pending = client->receivable(std::string(kStand), 5, 0);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_TRUE(pending.value().empty());
    EXPECT_EQ(json::parse(node.requests().front().body)["action"], "pending");
    const auto history = client->history(std::string(kStand), 5, "");
    ASSERT_TRUE(history) << history.error();
    EXPECT_TRUE(history.value().entries.empty());
}

TEST(NanoNodeClient, BadAnswersAreErrorsNeverBlocks)
{
    struct Case {
        std::string label;
        FakeHttpServer::Reply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"garbage", {200, "<html>502 Bad Gateway</html>", 0ms}, "Nano-Knoten: unverständliche Antwort."},
        {"truncated JSON", {200, R"({"blocks": {"A": {"amount": "12)", 0ms}, "Nano-Knoten: unverständliche Antwort."},
        {"amount not a number", jsonReply({{"blocks", {{"A", {{"amount", "12.5"}}}}}}),
         "Nano-Knoten: unverständliche Antwort."},
        {"amount as JSON number", jsonReply({{"blocks", {{"A", {{"amount", 12}}}}}}),
         "Nano-Knoten: unverständliche Antwort."},
        {"blocks a list", jsonReply({{"blocks", {"A", "B"}}}), "Nano-Knoten: unverständliche Antwort."},
        {"node error", jsonReply({{"error", "Bad account number"}}),
         "Nano-Knoten meldet einen Fehler: Bad account number"},
        {"HTTP 500", {500, "{}", 0ms}, "Nano-Knoten: HTTP-Status 500."},
        {"slow", {200, R"({"blocks": ""})", kSlow}, "Nano-Knoten: keine Antwort in der Frist (Zeitüberschreitung)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHttpServer node([&](const FakeHttpServer::Request&) { return c.reply; });
        const auto start = std::chrono::steady_clock::now();
        const auto blocks = makeCurlNanoNode(node.baseUrl(), kQuick)->receivable(std::string(kStand), 5, 0);
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error(), c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kSlow);
    }
}

TEST(NanoNodeClient, NodeDown)
{
    const auto blocks = makeCurlNanoNode(FakeHttpServer::deadUrl(), kQuick)->receivable(std::string(kStand), 5, 0);
    ASSERT_FALSE(blocks);
    EXPECT_TRUE(blocks.error().starts_with("Nano-Knoten: nicht erreichbar")) << blocks.error();
}

namespace {

const std::string kApiKey = "sk_test_Zz9secret";

struct SumUpFake {
    // Status answered for GET, by checkout id.
    std::map<std::string, FakeHttpServer::Reply> statusReplies;
    FakeHttpServer::Reply createReply = jsonReply({{"id", "chk-7f3a"}, {"status", "PENDING"}}, 201);
    FakeHttpServer server{[this](const FakeHttpServer::Request& request) {
        if (request.method == "POST" && request.url == "/v0.1/checkouts")
            return createReply;
        const std::string prefix = "/v0.1/checkouts/";
        if (request.method == "GET" && request.url.starts_with(prefix)) {
            const auto found = statusReplies.find(request.url.substr(prefix.size()));
            if (found != statusReplies.end())
                return found->second;
        }
        return jsonReply({{"error_code", "NOT_FOUND"}}, 404);
    }};
};

} // namespace

TEST(SumUpClient, CreatesACheckoutWithTheKeyAndExactAmount)
{
    SumUpFake fake;
    const auto client = makeSumUpCheckout(fake.server.baseUrl() + "/", kApiKey, kQuick);
    const auto checkout = client->create({1250, "zelvo-order-42", "MH4H92C7"});
    ASSERT_TRUE(checkout) << checkout.error();
    EXPECT_EQ(checkout.value().id, "chk-7f3a");
    EXPECT_EQ(checkout.value().status, CheckoutStatus::Pending);

    ASSERT_EQ(fake.server.requests().size(), 1u);
    const auto sent = fake.server.requests().front();
    EXPECT_EQ(sent.url, "/v0.1/checkouts");
    EXPECT_EQ(sent.authorization, "Bearer " + kApiKey);
    EXPECT_EQ(sent.contentType, "application/json");
    EXPECT_NE(sent.body.find("\"amount\":12.50"), std::string::npos) << sent.body;
    EXPECT_EQ(json::parse(sent.body),
              json({{"amount", 12.5},
                    {"currency", "EUR"},
                    {"checkout_reference", "zelvo-order-42"},
                    {"merchant_code", "MH4H92C7"}}));
    EXPECT_FALSE(client->create({0, "zelvo-order-43", "MH4H92C7"}));
}

TEST(SumUpClient, StatusOfACheckout)
{
    struct Case {
        std::string label;
        FakeHttpServer::Reply reply;
        std::optional<CheckoutStatus> status; // none: an error
    };
    const std::vector<Case> cases = {
        {"paid", jsonReply({{"id", "chk-1"}, {"status", "PAID"}}), CheckoutStatus::Paid},
        {"pending", jsonReply({{"id", "chk-1"}, {"status", "PENDING"}}), CheckoutStatus::Pending},
        {"failed", jsonReply({{"id", "chk-1"}, {"status", "FAILED"}}), CheckoutStatus::Failed},
        {"expired", jsonReply({{"id", "chk-1"}, {"status", "EXPIRED"}}), CheckoutStatus::Expired},
        {"unknown word", jsonReply({{"id", "chk-1"}, {"status", "paid"}}), std::nullopt},
        {"status missing", jsonReply({{"id", "chk-1"}}), std::nullopt},
        {"another checkout", jsonReply({{"id", "chk-2"}, {"status", "PAID"}}), std::nullopt},
        {"garbage", {200, "PAID", 0ms}, std::nullopt},
        {"unauthorised", jsonReply({{"error_code", "UNAUTHORIZED"}, {"status", "PAID"}}, 401), std::nullopt},
        {"provider error", {503, "", 0ms}, std::nullopt},
        {"slow", {200, R"({"id":"chk-1","status":"PAID"})", kSlow}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SumUpFake fake;
        fake.statusReplies["chk-1"] = c.reply;
        const auto status = makeSumUpCheckout(fake.server.baseUrl(), kApiKey, kQuick)->status("chk-1");
        ASSERT_EQ(status.ok(), c.status.has_value()) << status.error();
        if (status) {
            EXPECT_EQ(status.value(), *c.status);
        } else {
            EXPECT_FALSE(status.error().empty());
            EXPECT_EQ(status.error().find(kApiKey), std::string::npos);
        }
        ASSERT_EQ(fake.server.requests().size(), 1u);
        EXPECT_EQ(fake.server.requests().front().url, "/v0.1/checkouts/chk-1");
        EXPECT_EQ(fake.server.requests().front().authorization, "Bearer " + kApiKey);
    }
}

TEST(SumUpClient, RefusalsAndOutages)
{
    SumUpFake fake;
    fake.createReply = jsonReply({{"error_code", "DUPLICATED_CHECKOUT"}}, 409);
    const auto client = makeSumUpCheckout(fake.server.baseUrl(), kApiKey, kQuick);
    const auto duplicate = client->create({1250, "zelvo-order-42", "MH4H92C7"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "SumUp lehnt ab (HTTP-Status 409, DUPLICATED_CHECKOUT).");

    fake.createReply = {201, R"({"status":"PENDING"})", 0ms};
    EXPECT_FALSE(client->create({1250, "zelvo-order-44", "MH4H92C7"})); // no id

    // An id that would walk the URL elsewhere is not sent at all.
    const auto before = fake.server.requests().size();
    EXPECT_FALSE(client->status("../../v0.1/me"));
    EXPECT_FALSE(client->status(""));
    EXPECT_EQ(fake.server.requests().size(), before);

    const auto down = makeSumUpCheckout(FakeHttpServer::deadUrl(), kApiKey, kQuick);
    const auto created = down->create({1250, "zelvo-order-45", "MH4H92C7"});
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("SumUp: nicht erreichbar")) << created.error();
    EXPECT_FALSE(down->status("chk-1"));
}

TEST(SumUpApiKey, FileMustBeTheOwnersAlone)
{
    const testdir::TempDir scratch("sumup-key-test");
    const auto& dir = scratch.path();
    auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
        return path;
    };
    struct Case {
        std::string label;
        std::filesystem::path path;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"owner only, trailing newline", write("ok", "  " + kApiKey + "\n", 0600), kApiKey},
        {"owner read only", write("ro", kApiKey, 0400), kApiKey},
        {"group readable", write("group", kApiKey, 0640), std::nullopt},
        {"others readable", write("others", kApiKey, 0604), std::nullopt},
        {"empty", write("empty", "\n", 0600), std::nullopt},
        {"two lines", write("two", kApiKey + "\nX-Other: 1\n", 0600), std::nullopt},
        {"missing", dir / "missing", std::nullopt},
        {"a directory", dir, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto key = readSumUpApiKey(c.path);
        ASSERT_EQ(key.ok(), c.key.has_value()) << key.error();
        if (key) {
            EXPECT_EQ(key.value(), *c.key);
        } else {
            EXPECT_EQ(key.error().find(kApiKey), std::string::npos);
        }
    }
    EXPECT_EQ(readSumUpApiKey(dir / "group").error(),
              "Die SumUp-Schlüsseldatei " + (dir / "group").string() +
                  " darf nur für ihren Eigentümer lesbar sein (chmod 600).");
}
