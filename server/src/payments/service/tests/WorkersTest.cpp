// The workers around the orders, against an in-memory ledger, a real stand
// database and fake providers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "FakeHttpServer.h"
#include "HttpClient.h"
#include "MemoryLedger.h"
#include "TempDir.h"
#include "cli/CardsPayments.h"
#include "http/HttpServer.h"
#include "payments/Nano.h"
#include "payments/service/BankImport.h"
#include "payments/service/PaymentServices.h"
#include "payments/service/Workers.h"
#include "stand/Crypto.h"
#include "stand/Stand.h"

using namespace zelvo;
using namespace zelvo::payments;
using namespace zelvo::payments::test;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::int64_t kOrderedAt = 1'800'000'000'000; // ms
const HttpTimeouts kShort{milliseconds(500), milliseconds(800)};

// A stand's database in a folder of its own, with a clock the test moves.
struct Fixture {
    fs::path dir = uniqueTempDir("pay-workers");
    ManualClock clock{kOrderedAt + 60'000};
    std::unique_ptr<Stand> stand;
    MemoryLedger ledger;
    std::unique_ptr<PaymentJournal> journal;
    NowMs now = [this] { return clock.nowMs(); };

    Fixture()
    {
        cryptoInit();
        stand = std::make_unique<Stand>(dir.string(), Config{}, clock);
        journal = std::make_unique<PaymentJournal>(*stand);
    }
    ~Fixture()
    {
        journal.reset();
        stand.reset();
        fs::remove_all(dir);
    }
};

// ---- Nano ----

NanoSettings nanoSettings()
{
    NanoSettings s;
    NanoPublicKey key{};
    key.fill(9);
    s.address = nanoAddressFromPublicKey(key);
    s.rate = parseNanoRate("0.85").value();
    s.validMinutes = 60;
    return s;
}

NanoRaw owed(std::int64_t orderId, Cents price)
{
    return nanoPaymentRequest(nanoSettings().address, price, nanoSettings().rate, orderId).value().amountRaw;
}

// The node's account: receivable blocks (no time) and received ones.
struct FakeNode {
    std::mutex mutex;
    nlohmann::json receivable = nlohmann::json::object();
    nlohmann::json history = nlohmann::json::array();
    std::string garbage;
    milliseconds delay{0};
    FakeHttpServer server{[this](const FakeHttpServer::Request& r) {
        std::lock_guard lock(mutex);
        if (!garbage.empty())
            return FakeHttpServer::Reply{200, garbage, delay};
        const auto call = nlohmann::json::parse(r.body);
        if (call["action"] == "receivable")
            return FakeHttpServer::Reply{200, nlohmann::json{{"blocks", receivable.empty() ? nlohmann::json("") : receivable}}.dump(), delay};
        return FakeHttpServer::Reply{200, nlohmann::json{{"history", history}}.dump(), delay};
    }};
    void sendReceivable(const std::string& hash, NanoRaw raw)
    {
        std::lock_guard lock(mutex);
        receivable[hash] = {{"amount", nanoRawToString(raw)}, {"source", "nano_sender"}};
    }
    void sendReceived(const std::string& hash, NanoRaw raw, std::int64_t atSec)
    {
        std::lock_guard lock(mutex);
        history.push_back({{"type", "receive"}, {"hash", hash}, {"amount", nanoRawToString(raw)},
                           {"account", "nano_sender"}, {"local_timestamp", std::to_string(atSec)}});
    }
};

TEST(NanoWatcher, ExactAmountInTimePaysOnceAndOnlyItsOrder)
{
    Fixture f;
    FakeNode node;
    auto client = makeCurlNanoNode(node.server.baseUrl(), kShort);
    NanoWatcher watcher(nanoSettings(), *client, *f.journal, f.ledger, f.now);
    f.ledger.add(7, 250, kOrderedAt);
    f.ledger.add(8, 250, kOrderedAt);

    node.sendReceivable("A1", owed(8, 250) + 1); // one raw off: pays nothing
    EXPECT_EQ(watcher.pollOnce().paid, 0);
    EXPECT_TRUE(f.ledger.payments().empty());

    node.sendReceivable("B2", owed(7, 250));
    const auto r = watcher.pollOnce();
    EXPECT_TRUE(r.nodeAnswered);
    EXPECT_EQ(r.paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
    EXPECT_FALSE(f.ledger.paid(8));
    ASSERT_EQ(f.ledger.payments().size(), 1u);
    const Payment p = f.ledger.payments()[0];
    EXPECT_EQ(p.method, "nano");
    EXPECT_EQ(p.amountCents, 250);
    EXPECT_EQ(p.reference, creditorReferenceForOrder(7));
    EXPECT_EQ(p.providerId, "B2");
    EXPECT_TRUE(p.settles);

    // The same block in the next polls, and the wallet receiving it: nothing new.
    node.sendReceived("R9", owed(7, 250), kOrderedAt / 1000 + 120);
    watcher.pollOnce();
    watcher.pollOnce();
    EXPECT_EQ(f.ledger.payments().size(), 1u);
}

TEST(NanoWatcher, LatePaymentIsRecordedOnceAndPaysNothing)
{
    Fixture f;
    FakeNode node;
    auto client = makeCurlNanoNode(node.server.baseUrl(), kShort);
    NanoWatcher watcher(nanoSettings(), *client, *f.journal, f.ledger, f.now);
    f.ledger.add(7, 250, kOrderedAt);
    f.clock.advance(2 * 60 * 60 * 1000); // two hours later, validity is one

    node.sendReceivable("L1", owed(7, 250));
    EXPECT_EQ(watcher.pollOnce().late, 1);
    node.sendReceived("L1-recv", owed(7, 250), f.clock.nowMs() / 1000); // the same money, received
    EXPECT_EQ(watcher.pollOnce().late, 0);
    EXPECT_FALSE(f.ledger.paid(7));
    ASSERT_EQ(f.ledger.payments().size(), 1u);
    EXPECT_FALSE(f.ledger.payments()[0].settles);
    EXPECT_EQ(f.ledger.payments()[0].reference, creditorReferenceForOrder(7));
}

TEST(NanoWatcher, NodeDownGarbageOrSlowPaysNothing)
{
    Fixture f;
    f.ledger.add(7, 250, kOrderedAt);
    {
        auto dead = makeCurlNanoNode(FakeHttpServer::deadUrl(), kShort);
        NanoWatcher watcher(nanoSettings(), *dead, *f.journal, f.ledger, f.now);
        EXPECT_FALSE(watcher.pollOnce().nodeAnswered);
    }
    // The right amount, but not in the node's shape (a number, not a text;
    // an exponent), or no JSON at all.
    const std::string amount = nanoRawToString(owed(7, 250));
    for (const std::string& garbage : {std::string("<html>busy</html>"), R"({"blocks": {"H": {"amount": )" + amount + "}}}",
                                       R"({"blocks": {"H": {"amount": ")" + amount.substr(0, 3) + "e27\"}}}",
                                       std::string(R"({"blocks": 5, "history": {"x": 1}})")}) {
        FakeNode node;
        node.garbage = garbage;
        auto client = makeCurlNanoNode(node.server.baseUrl(), kShort);
        NanoWatcher watcher(nanoSettings(), *client, *f.journal, f.ledger, f.now);
        EXPECT_EQ(watcher.pollOnce().paid, 0) << garbage;
    }
    {
        FakeNode node;
        node.sendReceivable("S1", owed(7, 250));
        node.delay = milliseconds(5000);
        auto client = makeCurlNanoNode(node.server.baseUrl(), kShort);
        NanoWatcher watcher(nanoSettings(), *client, *f.journal, f.ledger, f.now);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(watcher.pollOnce().nodeAnswered);
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(4000)); // gave up, did not wait it out
    }
    EXPECT_FALSE(f.ledger.paid(7));
    EXPECT_TRUE(f.ledger.payments().empty());
}

// ---- Card checkouts ----

// The provider's checkouts endpoint: creates, then answers the status the
// test sets.
struct FakeProvider {
    std::mutex mutex;
    std::string status = "PENDING";
    int created = 0;
    bool garbageStatus = false;
    milliseconds delay{0};
    FakeHttpServer server{[this](const FakeHttpServer::Request& r) {
        std::lock_guard lock(mutex);
        if (r.method == "POST") {
            ++created;
            const auto body = nlohmann::json::parse(r.body);
            return FakeHttpServer::Reply{201, nlohmann::json{{"id", "co" + std::to_string(created)}, {"status", "PENDING"},
                                                             {"checkout_reference", body["checkout_reference"]}}.dump(), delay};
        }
        if (garbageStatus)
            return FakeHttpServer::Reply{200, "{\"status\": 3}", delay};
        const std::string id = r.url.substr(r.url.rfind('/') + 1);
        return FakeHttpServer::Reply{200, nlohmann::json{{"id", id}, {"status", status}}.dump(), delay};
    }};
};

SumUpSettings sumupSettings()
{
    SumUpSettings s;
    s.merchantCode = "MC1";
    s.validMinutes = 30;
    return s;
}

Reply checkoutFor(CardCheckouts& checkouts, const PayableOrder& order)
{
    std::promise<Reply> answered;
    checkouts.requestCheckout(order, [&answered](Reply r) { answered.set_value(std::move(r)); });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

PayableOrder order7() { return {7, creditorReferenceForOrder(7), 250, kOrderedAt}; }

TEST(CardCheckouts, CreatedOnceThenPaidByThePoll)
{
    Fixture f;
    FakeProvider provider;
    auto client = makeSumUpCheckout(provider.server.baseUrl(), "key", kShort);
    CardCheckouts checkouts(sumupSettings(), *client, *f.journal, f.ledger, f.now);
    checkouts.start();
    f.ledger.add(7, 250, kOrderedAt);

    const Reply first = checkoutFor(checkouts, order7());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["checkout_id"], "co1");
    const auto sent = nlohmann::json::parse(provider.server.requests().at(0).body);
    EXPECT_EQ(sent["checkout_reference"], creditorReferenceForOrder(7));
    EXPECT_EQ(sent["currency"], "EUR");
    EXPECT_EQ(sent["merchant_code"], "MC1");
    EXPECT_NE(provider.server.requests().at(0).body.find("\"amount\":2.50,"), std::string::npos); // as written
    // Asked again (the app reloaded): the same checkout, no second one at the provider.
    EXPECT_EQ(checkoutFor(checkouts, order7()).body["checkout_id"], "co1");
    EXPECT_EQ(provider.created, 1);

    EXPECT_EQ(checkouts.pollOnce().paid, 0); // still pending
    EXPECT_FALSE(f.ledger.paid(7));
    provider.status = "PAID";
    EXPECT_EQ(checkouts.pollOnce().paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
    ASSERT_EQ(f.ledger.payments().size(), 1u);
    EXPECT_EQ(f.ledger.payments()[0].method, "card");
    EXPECT_EQ(f.ledger.payments()[0].providerId, "co1");
    EXPECT_EQ(f.ledger.payments()[0].amountCents, 250);
    EXPECT_EQ(checkouts.pollOnce().paid, 0); // a paid checkout is not asked again
    EXPECT_EQ(f.ledger.payments().size(), 1u);
}

TEST(CardCheckouts, FailedCheckoutPaysNothingAndTheNextGetsANewReference)
{
    Fixture f;
    FakeProvider provider;
    auto client = makeSumUpCheckout(provider.server.baseUrl(), "key", kShort);
    CardCheckouts checkouts(sumupSettings(), *client, *f.journal, f.ledger, f.now);
    checkouts.start();
    f.ledger.add(7, 250, kOrderedAt);
    ASSERT_EQ(checkoutFor(checkouts, order7()).status, 200);
    provider.status = "FAILED";
    EXPECT_EQ(checkouts.pollOnce().failed, 1);
    EXPECT_FALSE(f.ledger.paid(7));
    EXPECT_TRUE(f.ledger.payments().empty());

    EXPECT_EQ(checkoutFor(checkouts, order7()).body["checkout_id"], "co2");
    const auto sent = nlohmann::json::parse(provider.server.requests().back().body);
    EXPECT_EQ(sent["checkout_reference"], creditorReferenceForOrder(7) + "-2");
}

TEST(CardCheckouts, GarbageStatusPaysNothingAndThePendingCheckoutExpires)
{
    Fixture f;
    FakeProvider provider;
    auto client = makeSumUpCheckout(provider.server.baseUrl(), "key", kShort);
    CardCheckouts checkouts(sumupSettings(), *client, *f.journal, f.ledger, f.now);
    checkouts.start();
    f.ledger.add(7, 250, kOrderedAt);
    ASSERT_EQ(checkoutFor(checkouts, order7()).status, 200);
    provider.garbageStatus = true;
    EXPECT_EQ(checkouts.pollOnce().unanswered, 1);
    EXPECT_EQ(f.journal->latestCheckout(7)->state, "pending");
    f.clock.advance(31 * 60 * 1000);
    EXPECT_EQ(checkouts.pollOnce().expired, 1);
    EXPECT_EQ(f.journal->latestCheckout(7)->state, "expired");
    provider.garbageStatus = false;
    provider.status = "PAID";
    EXPECT_EQ(checkouts.pollOnce().paid, 0); // an expired checkout is not polled
    EXPECT_TRUE(f.ledger.payments().empty());
}

TEST(CardCheckouts, ProviderDownOrTooSlowGives502AndNoChange)
{
    Fixture f;
    f.ledger.add(7, 250, kOrderedAt);
    FakeProvider slow;
    slow.delay = milliseconds(5000);
    for (const std::string& url : {FakeHttpServer::deadUrl(), slow.server.baseUrl()}) {
        auto client = makeSumUpCheckout(url, "key", kShort);
        CardCheckouts checkouts(sumupSettings(), *client, *f.journal, f.ledger, f.now);
        checkouts.start();
        const Reply r = checkoutFor(checkouts, order7());
        EXPECT_EQ(r.status, 502) << url;
        EXPECT_EQ(r.body["error"], "Die Kartenzahlung ist gerade nicht erreichbar – bitte später erneut versuchen.");
        EXPECT_FALSE(r.body.contains("checkout_id"));
    }
    EXPECT_FALSE(f.journal->latestCheckout(7).has_value());
    EXPECT_FALSE(f.ledger.paid(7));
}

TEST(CardPaySumUp, TheProviderCallDoesNotHoldTheHttpWorker)
{
    Fixture f;
    FakeProvider provider;
    provider.delay = milliseconds(1500);
    auto client = makeSumUpCheckout(provider.server.baseUrl(), "key", HttpTimeouts{milliseconds(1000), milliseconds(4000)});
    CardCheckouts checkouts(sumupSettings(), *client, *f.journal, f.ledger, f.now);
    checkouts.start();

    Router router("/zelvo/");
    router.any("health", [](const Request&) { return Reply{200, nlohmann::json{{"version", "t"}}, {}, {}}; });
    registerCardPaySumUp(router, &checkouts, [](const Request& r) -> std::variant<PayableOrder, Reply> {
        if (!r.field("visitor_token") || *r.field("visitor_token") != "v7")
            return errorReply(403, "Falscher Besucher.");
        return order7();
    });
    HttpOptions options;
    options.threads = 1; // one worker: a blocking handler would starve everybody
    options.accessLog = false;
    options.scratchDir = f.dir.string();
    HttpServer server(router, [] { return int64_t(1); }, options);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
    const int port = server.port();

    EXPECT_EQ(zelvo::test::HttpClient(port).get(zelvo::test::apiTarget("card_pay_sumup", {{"order_id", "7"}, {"visitor_token", "x"}})).status,
              403);
    auto paying = std::async(std::launch::async, [port] {
        return zelvo::test::HttpClient(port).get(
            zelvo::test::apiTarget("card_pay_sumup", {{"order_id", "7"}, {"visitor_token", "v7"}}));
    });
    // Wait until the provider has the request, then ask something else.
    for (int i = 0; i < 200 && provider.server.requests().empty(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    const auto other = zelvo::test::HttpClient(port).get(zelvo::test::apiTarget("health"));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(paying.wait_for(milliseconds(0)), std::future_status::timeout); // still with the provider
    const auto paid = paying.get();
    EXPECT_EQ(paid.status, 200);
    EXPECT_EQ(paid.json()["checkout_id"], "co1");
    server.stop();
}

TEST(CardPaySumUp, NotSetUpAnswers404)
{
    Router router("/zelvo/");
    registerCardPaySumUp(router, nullptr, [](const Request&) -> std::variant<PayableOrder, Reply> { return order7(); });
    Request req;
    req.fields["action"] = "card_pay_sumup";
    const auto resolved = router.resolve("/zelvo/api.php", Method::Get, req);
    ASSERT_TRUE(resolved.route);
    EXPECT_EQ(router.run(*resolved.route, req).status, 404);
}

// ---- Bank statements ----

struct Imported {
    int exit = -1;
    std::string out, err;
};

Imported runImport(Fixture& f, const std::string& file)
{
    std::ostringstream out, err;
    Imported r;
    r.exit = importCamtCommand(file, *f.journal, f.ledger, f.clock.nowMs(), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(CamtImportCommand, MatchesByReferenceAndAmountAndASecondImportChangesNothing)
{
    Fixture f;
    f.ledger.add(42, 1250, kOrderedAt);
    f.ledger.add(539007547034, 1250, kOrderedAt);
    f.ledger.add(1, 1250, kOrderedAt);
    const std::string file = std::string(PAYMENTS_FIXTURES) + "/camt053-payments.xml";

    const auto first = runImport(f, file);
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_NE(first.out.find("paid:      order 42  RF3442  12.50 EUR"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("paid:      order 1  RF741  20.00 EUR"), std::string::npos) << first.out; // overpaid
    EXPECT_NE(first.out.find("not paid:  RF18539007547034  5.00 EUR"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("no creditor reference, kept for the operator"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("already paid, recorded as a second payment"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("6 credited entries, 2 orders marked paid"), std::string::npos) << first.out;
    EXPECT_TRUE(f.ledger.paid(42));
    EXPECT_TRUE(f.ledger.paid(1));
    EXPECT_FALSE(f.ledger.paid(539007547034)); // 5.00 of 12.50
    // Debit and pending entries are no payments; the bank's repeat of an
    // entry is one. Everything else is recorded, also what paid nothing.
    const auto payments = f.ledger.payments();
    ASSERT_EQ(payments.size(), 5u);
    for (const auto& p : payments)
        EXPECT_EQ(p.method, "giro");
    EXPECT_EQ(payments[0].providerId, "2026121800001");

    const auto again = runImport(f, file);
    ASSERT_EQ(again.exit, 0);
    EXPECT_EQ(f.ledger.payments().size(), 5u);
    EXPECT_NE(again.out.find("0 orders marked paid"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("paid:      order"), std::string::npos) << again.out;
}

TEST(CamtImportCommand, RefusedFilesChangeNothing)
{
    Fixture f;
    f.ledger.add(42, 1250, kOrderedAt);
    const fs::path huge = f.dir / "huge.xml";
    {
        std::ofstream out(huge);
        out << "<Document>";
        out << std::string(kCamtMaxBytes, ' ');
    }
    for (const std::string& file : {std::string(PAYMENTS_FIXTURES) + "/not-camt.xml", std::string(PAYMENTS_FIXTURES) + "/malformed.xml",
                                   std::string(PAYMENTS_FIXTURES) + "/truncated.xml", huge.string(), (f.dir / "missing.xml").string()}) {
        const auto r = runImport(f, file);
        EXPECT_EQ(r.exit, 1) << file;
        EXPECT_FALSE(r.err.empty()) << file;
        EXPECT_TRUE(r.out.empty()) << file;
    }
    EXPECT_TRUE(f.ledger.payments().empty());
    EXPECT_TRUE(f.journal->remembered("camt").empty());
}

} // namespace

namespace {

TEST(PaymentServices, TestModeCallsNoProvider)
{
    const fs::path dir = uniqueTempDir("pay-testmode");
    std::ofstream(dir / "zelvo.toml") << demoPaymentsConfigText();
    cryptoInit();
    ManualClock clock(kOrderedAt);
    Stand stand(dir.string(), loadConfig(dir.string()), clock);
    MemoryLedger ledger;
    ledger.add(7, 250, kOrderedAt);
    {
        PaymentServices services(stand, ledger);
        EXPECT_EQ(services.nanoWatcher(), nullptr); // no node is asked
        ASSERT_NE(services.cardCheckouts(), nullptr);
        services.start();
        const Reply r = checkoutFor(*services.cardCheckouts(), order7());
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body["checkout_id"].get<std::string>().rfind("test-", 0), 0u);
        EXPECT_EQ(services.cardCheckouts()->pollOnce().paid, 0); // paid only by `cards paid` or the demo's timer
        services.stop();
    }
    EXPECT_FALSE(ledger.paid(7));
    fs::remove_all(dir);
}

} // namespace
