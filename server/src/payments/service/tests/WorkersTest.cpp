// The workers around the orders, against an in-memory ledger, a real stand
// database and fake providers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "FakeHttpServer.h"
#include "FakeNanoNode.h"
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
    testdir::TempDir scratch{"pay-workers"};
    fs::path dir = scratch.path();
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

// A node that answers what it is told, for the answers no node gives.
struct GarbageNode {
    std::string body;
    milliseconds delay{0};
    FakeHttpServer server{[this](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, body, delay}; }};
};

struct NanoFixture : Fixture {
    FakeNanoNode node;
    std::unique_ptr<NanoNode> client = makeCurlNanoNode(node.url(), kShort);
    NanoWatcher watcher{nanoSettings(), *client, *journal, ledger, now};
    std::int64_t nowSec() { return clock.nowMs() / 1000; }
};

TEST(NanoWatcher, ExactAmountInTimePaysOnceAndEveryOtherBlockIsKeptForTheOperator)
{
    NanoFixture f;
    f.ledger.add(7, 250, kOrderedAt);
    f.ledger.add(8, 250, kOrderedAt);

    f.node.send("A1", owed(8, 250) + 1); // one raw off: pays nothing, kept with no order
    auto r = f.watcher.pollOnce();
    EXPECT_EQ(r.paid, 0);
    EXPECT_EQ(r.unmatched, 1);
    ASSERT_EQ(f.ledger.payments().size(), 1u);
    EXPECT_EQ(f.ledger.payments()[0].reference, "");
    EXPECT_EQ(f.ledger.payments()[0].providerId, "A1");
    EXPECT_EQ(f.ledger.payments()[0].amountCents, 250); // worth 2.50 at the rate, rounded down
    EXPECT_FALSE(f.ledger.payments()[0].settles);

    f.node.send("B2", owed(7, 250));
    r = f.watcher.pollOnce();
    EXPECT_TRUE(r.nodeAnswered);
    EXPECT_EQ(r.paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
    EXPECT_FALSE(f.ledger.paid(8));
    ASSERT_EQ(f.ledger.payments().size(), 2u);
    const Payment p = f.ledger.payments()[1];
    EXPECT_EQ(p.method, "nano");
    EXPECT_EQ(p.amountCents, 250);
    EXPECT_EQ(p.reference, creditorReferenceForOrder(7));
    EXPECT_EQ(p.providerId, "B2");
    EXPECT_TRUE(p.settles);

    // The same blocks in the next polls, and the wallet receiving them:
    // the receive names the send it took, so nothing is new.
    f.node.receive("B2", f.nowSec());
    f.node.receive("A1", f.nowSec());
    f.watcher.pollOnce();
    f.watcher.pollOnce();
    EXPECT_EQ(f.ledger.payments().size(), 2u);
}

// What the visitor sees is "Betrag: 2.941219 XNO"; typed into a wallet, that
// is the amount the order asks for.
TEST(NanoWatcher, TheAmountTypedFromTheScreenPays)
{
    NanoFixture f;
    f.ledger.add(42, 250, kOrderedAt);
    const auto request = nanoPaymentRequest(nanoSettings().address, 250, nanoSettings().rate, 42).value();
    std::string digits = request.amountDisplay.substr(0, request.amountDisplay.find(' '));
    digits.erase(digits.find('.'), 1);
    f.node.send("TYPED", parseNanoRaw(digits + std::string(24, '0')).value());
    EXPECT_EQ(f.watcher.pollOnce().paid, 1);
    EXPECT_TRUE(f.ledger.paid(42));
}

TEST(NanoWatcher, LatePaymentsAreRecordedOnceEachAndPayNothing)
{
    NanoFixture f;
    f.ledger.add(7, 250, kOrderedAt);
    f.clock.advance(2 * 60 * 60 * 1000); // two hours later, validity is one

    f.node.send("L1", owed(7, 250));
    EXPECT_EQ(f.watcher.pollOnce().late, 1);
    f.node.receive("L1", f.nowSec()); // the same money, received
    EXPECT_EQ(f.watcher.pollOnce().late, 0);
    f.node.send("L2", owed(7, 250)); // a second visitor paid the same late order: also money
    EXPECT_EQ(f.watcher.pollOnce().late, 1);
    EXPECT_FALSE(f.ledger.paid(7));
    ASSERT_EQ(f.ledger.payments().size(), 2u);
    for (const auto& p : f.ledger.payments()) {
        EXPECT_FALSE(p.settles);
        EXPECT_EQ(p.reference, creditorReferenceForOrder(7));
    }
}

// 300 one-raw sends whose hashes come first in the node's order: without a
// threshold and sorting, the first page of 200 holds only them.
TEST(NanoWatcher, NoNumberOfTinySendsHidesAReceivablePayment)
{
    NanoFixture f;
    f.ledger.add(7, 250, kOrderedAt);
    for (int i = 0; i < 300; ++i)
        f.node.send("D" + std::to_string(1000 + i), 1);
    f.node.send("P1", owed(7, 250));
    const auto r = f.watcher.pollOnce();
    EXPECT_EQ(r.paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
    EXPECT_EQ(r.unmatched, 0) << "dust is no money for the operator's list";
    const auto asked = nlohmann::json::parse(f.node.requests().front().body);
    EXPECT_EQ(asked["action"], "receivable");
    EXPECT_EQ(asked["sorting"], "true");
    EXPECT_EQ(asked["threshold"], nanoRawToString(owed(7, 250) / 10));
}

// The wallet received the payment and then 450 tiny sends: the payment is
// three pages down the history.
TEST(NanoWatcher, NoNumberOfTinyReceivesHidesAReceivedPayment)
{
    NanoFixture f;
    f.ledger.add(7, 250, kOrderedAt);
    f.ledger.add(8, 250, kOrderedAt); // still owed after the poll, so the next one asks the node
    f.node.received("P1", owed(7, 250), kOrderedAt / 1000 + 30);
    for (int i = 0; i < 450; ++i)
        f.node.received("D" + std::to_string(1000 + i), 1, kOrderedAt / 1000 + 40);
    const auto r = f.watcher.pollOnce();
    EXPECT_EQ(r.paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
    EXPECT_EQ(r.unmatched, 0);

    // The next poll reads only what is new on top.
    const auto before = f.node.requests().size();
    f.watcher.pollOnce();
    EXPECT_EQ(f.node.requests().size() - before, 2u); // one receivable, one history page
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
    for (const std::string& garbage :
         {std::string("<html>busy</html>"), R"({"blocks": {"H": {"amount": )" + amount + "}}}",
          R"({"blocks": {"H": {"amount": ")" + amount.substr(0, 3) + "e27\"}}}",
          std::string(R"({"blocks": 5, "history": {"x": 1}})")}) {
        GarbageNode node;
        node.body = garbage;
        auto client = makeCurlNanoNode(node.server.baseUrl(), kShort);
        NanoWatcher watcher(nanoSettings(), *client, *f.journal, f.ledger, f.now);
        EXPECT_EQ(watcher.pollOnce().paid, 0) << garbage;
    }
    {
        GarbageNode node;
        node.body = nlohmann::json{{"blocks", {{"S1", {{"amount", amount}, {"source", "nano_x"}}}}}}.dump();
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

// The provider's checkouts API as developer.sumup.com documents it: POST
// /v0.1/checkouts creates (409 DUPLICATED_CHECKOUT for a reference it has),
// GET /v0.1/checkouts/{id} answers the status, GET /v0.1/checkouts?
// checkout_reference= lists the checkouts of a reference. A slow create is
// made at once and answered late, as a provider that is slow to answer has
// still done the work.
struct FakeProvider {
    struct Made {
        std::string id, reference, validUntil;
    };
    std::mutex mutex;
    std::string status = "PENDING";
    std::vector<Made> made;
    int created = 0;
    bool garbageStatus = false;
    milliseconds delay{0};       // every answer
    milliseconds createDelay{0}; // the answer to a create
    FakeHttpServer server{[this](const FakeHttpServer::Request& r) {
        std::lock_guard lock(mutex);
        if (r.method == "POST") {
            const auto body = nlohmann::json::parse(r.body);
            const std::string reference = body["checkout_reference"];
            for (const auto& m : made)
                if (m.reference == reference)
                    return FakeHttpServer::Reply{
                        409,
                        nlohmann::json{
                            {"error_code", "DUPLICATED_CHECKOUT"},
                            {"message", "Checkout with this checkout reference and pay to email already exists"}}
                            .dump(),
                        delay};
            ++created;
            made.push_back({"co" + std::to_string(created), reference, body.value("valid_until", "")});
            return FakeHttpServer::Reply{201, describe(made.back()).dump(), delay + createDelay};
        }
        if (r.url == "/v0.1/checkouts") {
            nlohmann::json list = nlohmann::json::array();
            const auto wanted = r.query.find("checkout_reference");
            for (const auto& m : made)
                if (wanted == r.query.end() || wanted->second == m.reference)
                    list.push_back(describe(m));
            return FakeHttpServer::Reply{200, list.dump(), delay};
        }
        if (garbageStatus)
            return FakeHttpServer::Reply{200, "{\"status\": 3}", delay};
        const std::string id = r.url.substr(r.url.rfind('/') + 1);
        return FakeHttpServer::Reply{200, nlohmann::json{{"id", id}, {"status", status}}.dump(), delay};
    }};
    nlohmann::json describe(const Made& m) const
    {
        nlohmann::json c = {{"id", m.id},
                            {"status", status},
                            {"checkout_reference", m.reference},
                            {"amount", 2.5},
                            {"currency", "EUR"}};
        if (!m.validUntil.empty())
            c["valid_until"] = m.validUntil;
        return c;
    }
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

struct CardFixture : Fixture {
    FakeProvider provider;
    std::unique_ptr<CardCheckout> client = makeSumUpCheckout(provider.server.baseUrl(), "key", kShort);
    CardCheckouts checkouts{sumupSettings(), *client, *journal, ledger, now};
    CardFixture()
    {
        checkouts.start();
        ledger.add(7, 250, kOrderedAt);
    }
};

TEST(CardCheckouts, CreatedOnceThenPaidByThePoll)
{
    CardFixture f;
    const Reply first = checkoutFor(f.checkouts, order7());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["checkout_id"], "co1");
    const auto sent = nlohmann::json::parse(f.provider.server.requests().at(0).body);
    EXPECT_EQ(sent["checkout_reference"], creditorReferenceForOrder(7));
    EXPECT_EQ(sent["currency"], "EUR");
    EXPECT_EQ(sent["merchant_code"], "MC1");
    // The provider takes payment as long as we ask about it, and no longer.
    EXPECT_EQ(sent["valid_until"], isoUtc((f.clock.nowMs() + 30 * 60 * 1000) / 1000));
    EXPECT_NE(f.provider.server.requests().at(0).body.find("\"amount\":2.50,"), std::string::npos); // as written
    // Asked again (the app reloaded): the same checkout, no second one at the provider.
    EXPECT_EQ(checkoutFor(f.checkouts, order7()).body["checkout_id"], "co1");
    EXPECT_EQ(f.provider.created, 1);

    EXPECT_EQ(f.checkouts.pollOnce().paid, 0); // still pending
    EXPECT_FALSE(f.ledger.paid(7));
    f.provider.status = "PAID";
    EXPECT_EQ(f.checkouts.pollOnce().paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
    ASSERT_EQ(f.ledger.payments().size(), 1u);
    EXPECT_EQ(f.ledger.payments()[0].method, "card");
    EXPECT_EQ(f.ledger.payments()[0].providerId, "co1");
    EXPECT_EQ(f.ledger.payments()[0].amountCents, 250);
    EXPECT_EQ(f.checkouts.pollOnce().paid, 0); // a paid checkout is not asked again
    EXPECT_EQ(f.ledger.payments().size(), 1u);
}

TEST(CardCheckouts, FailedCheckoutPaysNothingAndTheNextGetsANewReference)
{
    CardFixture f;
    ASSERT_EQ(checkoutFor(f.checkouts, order7()).status, 200);
    f.provider.status = "FAILED";
    EXPECT_EQ(f.checkouts.pollOnce().failed, 1);
    EXPECT_FALSE(f.ledger.paid(7));
    EXPECT_TRUE(f.ledger.payments().empty());

    EXPECT_EQ(checkoutFor(f.checkouts, order7()).body["checkout_id"], "co2");
    const auto sent = nlohmann::json::parse(f.provider.server.requests().back().body);
    EXPECT_EQ(sent["checkout_reference"], creditorReferenceForOrder(7) + "-2");
}

// The create takes longer than our time-out, but the provider made the
// checkout: it is found by its reference and handed out, at once and on the
// visitor's next try (which the provider would refuse as a duplicate).
TEST(CardCheckouts, ASlowCreateIsFoundByItsReference)
{
    CardFixture f;
    f.provider.createDelay = milliseconds(2000);
    const Reply first = checkoutFor(f.checkouts, order7());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["checkout_id"], "co1");
    EXPECT_EQ(f.provider.created, 1);
    EXPECT_EQ(f.journal->latestCheckout(7)->checkoutId, "co1");
    EXPECT_EQ(checkoutFor(f.checkouts, order7()).body["checkout_id"], "co1");
    EXPECT_EQ(f.provider.created, 1);
}

// Our record of a create was lost (the answer never came, the server
// restarted): the provider answers 409 for the reference, and the checkout it
// has is the one handed out.
TEST(CardCheckouts, ADuplicateReferenceHandsOutTheProvidersCheckout)
{
    CardFixture f;
    {
        std::lock_guard lock(f.provider.mutex);
        f.provider.made.push_back({"co-earlier", creditorReferenceForOrder(7), ""});
    }
    const Reply r = checkoutFor(f.checkouts, order7());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["checkout_id"], "co-earlier");
    EXPECT_EQ(f.provider.created, 0);
    const auto asked = f.provider.server.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].method, "GET");
    EXPECT_EQ(asked[1].url, "/v0.1/checkouts");
    EXPECT_EQ(asked[1].query.at("checkout_reference"), creditorReferenceForOrder(7));
}

// Past our valid time the checkout is still asked about until the provider
// says how it ended: a payment made at the last moment and reported late is
// recorded, and while the provider calls it payable no second one is made.
TEST(CardCheckouts, APaymentSeenLateIsRecordedAndNoOrderHasTwoPayableCheckouts)
{
    CardFixture f;
    ASSERT_EQ(checkoutFor(f.checkouts, order7()).status, 200);
    f.clock.advance(31 * 60 * 1000);
    EXPECT_EQ(f.checkouts.pollOnce().expired, 0);
    EXPECT_EQ(f.journal->latestCheckout(7)->state, "pending");
    // The provider still calls it pending: the visitor gets it again.
    EXPECT_EQ(checkoutFor(f.checkouts, order7()).body["checkout_id"], "co1");
    EXPECT_EQ(f.provider.created, 1);
    f.provider.status = "PAID";
    EXPECT_EQ(f.checkouts.pollOnce().paid, 1);
    EXPECT_TRUE(f.ledger.paid(7));
}

TEST(CardCheckouts, AnExpiredCheckoutIsReplacedOnlyOnceTheProviderSaysSo)
{
    CardFixture f;
    ASSERT_EQ(checkoutFor(f.checkouts, order7()).status, 200);
    f.clock.advance(31 * 60 * 1000);
    f.provider.status = "EXPIRED";
    const Reply again = checkoutFor(f.checkouts, order7());
    EXPECT_EQ(again.body["checkout_id"], "co2");
    EXPECT_EQ(f.journal->checkoutCount(7), 2);
    EXPECT_EQ(nlohmann::json::parse(f.provider.server.requests().back().body)["checkout_reference"],
              creditorReferenceForOrder(7) + "-2");
}

TEST(CardCheckouts, GarbageStatusPaysNothingAndAnUnansweredCheckoutIsGivenUpADayLate)
{
    CardFixture f;
    ASSERT_EQ(checkoutFor(f.checkouts, order7()).status, 200);
    f.provider.garbageStatus = true;
    EXPECT_EQ(f.checkouts.pollOnce().unanswered, 1);
    f.clock.advance(31 * 60 * 1000);
    EXPECT_EQ(f.checkouts.pollOnce().expired, 0);
    EXPECT_EQ(f.journal->latestCheckout(7)->state, "pending");
    f.clock.advance(24 * 60 * 60 * 1000);
    EXPECT_EQ(f.checkouts.pollOnce().expired, 1);
    EXPECT_EQ(f.journal->latestCheckout(7)->state, "expired");
    f.provider.garbageStatus = false;
    f.provider.status = "PAID";
    EXPECT_EQ(f.checkouts.pollOnce().paid, 0); // an expired checkout is not polled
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
    auto client =
        makeSumUpCheckout(provider.server.baseUrl(), "key", HttpTimeouts{milliseconds(1000), milliseconds(4000)});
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
    HttpServer server(
        router, [] { return int64_t(1); }, options);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
    const int port = server.port();

    EXPECT_EQ(zelvo::test::HttpClient(port)
                  .get(zelvo::test::apiTarget("card_pay_sumup", {{"order_id", "7"}, {"visitor_token", "x"}}))
                  .status,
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
    EXPECT_NE(first.out.find("not paid:  RF741  12.50 EUR  2026-12-18  returned: recorded against the order"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("7 entries, 2 orders marked paid"), std::string::npos) << first.out;
    EXPECT_TRUE(f.ledger.paid(42));
    EXPECT_TRUE(f.ledger.paid(1));
    EXPECT_FALSE(f.ledger.paid(539007547034)); // 5.00 of 12.50
    // Pending entries are no payments; the bank's repeat of an entry is one.
    // Everything else is recorded, also what paid nothing and the return.
    const auto payments = f.ledger.payments();
    ASSERT_EQ(payments.size(), 6u);
    for (const auto& p : payments)
        EXPECT_EQ(p.method, "giro");
    EXPECT_EQ(payments[0].providerId, "A:DE89370400440532013000|2026121800001");
    EXPECT_TRUE(payments[3].isReturn);

    const auto again = runImport(f, file);
    ASSERT_EQ(again.exit, 0);
    EXPECT_EQ(f.ledger.payments().size(), 6u);
    EXPECT_NE(again.out.find("0 orders marked paid"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("paid:      order"), std::string::npos) << again.out;
}

std::string published(const std::string& name) { return std::string(PAYMENTS_FIXTURES) + "/published/" + name; }

// Every entry of a DK export says NONREF: each is still its own payment, the
// look-alike transfers of two days both reach the operator, and a day read
// twice records nothing new.
TEST(CamtImportCommand, GermanStatementsLoseNoPayment)
{
    Fixture f;
    f.ledger.add(16, 250, kOrderedAt, "KQXT");
    f.ledger.add(17, 250, kOrderedAt, "KQXT");
    const auto day1 = runImport(f, published("hbci4java-dk-nonref-day1.xml"));
    const auto day2 = runImport(f, published("hbci4java-dk-nonref-day2.xml"));
    ASSERT_EQ(day1.exit, 0) << day1.err;
    ASSERT_EQ(day2.exit, 0) << day2.err;
    EXPECT_TRUE(f.ledger.paid(16)) << day1.out;
    EXPECT_TRUE(f.ledger.paid(17)) << day2.out;
    const auto payments = f.ledger.payments();
    ASSERT_EQ(payments.size(), 4u);
    EXPECT_EQ(payments[1].reference, "");
    EXPECT_EQ(payments[3].reference, "");
    EXPECT_NE(payments[1].providerId, payments[3].providerId);
    runImport(f, published("hbci4java-dk-nonref-day1.xml"));
    EXPECT_EQ(f.ledger.payments().size(), 4u);
}

TEST(CamtImportCommand, AReturnIsRecordedAgainstItsOrderAndAReversalPaysNothing)
{
    Fixture f;
    f.ledger.add(12, 885, kOrderedAt, "KQXT");
    f.ledger.add(16, 250, kOrderedAt, "KQXT");
    const auto reversal = runImport(f, published("genkgo-camt053.v2.five.decimals.reversal.xml"));
    ASSERT_EQ(reversal.exit, 0) << reversal.err;
    EXPECT_NE(reversal.out.find("a reversal by the bank, pays nothing"), std::string::npos) << reversal.out;
    EXPECT_FALSE(f.ledger.paid(12));
    EXPECT_TRUE(f.ledger.payments().empty());

    ASSERT_EQ(runImport(f, published("hbci4java-dk-nonref-day1.xml")).exit, 0);
    ASSERT_TRUE(f.ledger.paid(16));
    const auto returned = runImport(f, published("hbci4java-ruecklastschrift.053.xml"));
    ASSERT_EQ(returned.exit, 0) << returned.err;
    EXPECT_NE(returned.out.find("returned: recorded against the order (zurückgebucht)"), std::string::npos)
        << returned.out;
    const auto last = f.ledger.payments().back();
    EXPECT_TRUE(last.isReturn);
    EXPECT_EQ(last.amountCents, 250);
    EXPECT_EQ(last.reference, creditorReferenceForOrder("KQXT", 16));
}

TEST(CamtImportCommand, AnUnreadableEntryIsReportedOnItsOwnLine)
{
    Fixture f;
    f.ledger.add(13, 250, kOrderedAt, "KQXT");
    f.ledger.add(14, 250, kOrderedAt, "KQXT");
    f.ledger.add(15, 250, kOrderedAt, "KQXT");
    const auto r = runImport(f, published("genkgo-camt054.v2.ours.xml"));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("unreadable: Auszug 1, Buchung 1, Posten 2: Sammelbuchung ohne Einzelbetrag\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(f.ledger.paid(13));
    EXPECT_TRUE(f.ledger.paid(14));
    EXPECT_TRUE(f.ledger.paid(15));
}

TEST(CamtImportCommand, RefusedFilesChangeNothing)
{
    Fixture f;
    f.ledger.add(42, 1250, kOrderedAt);
    const fs::path huge = f.dir / "huge.xml";
    {
        std::ofstream out(huge);
        out << "<Document>";
    }
    fs::resize_file(huge, kCamtMaxBytes + 1); // sparse
    for (const std::string& file :
         {std::string(PAYMENTS_FIXTURES) + "/not-camt.xml", std::string(PAYMENTS_FIXTURES) + "/malformed.xml",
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
    const testdir::TempDir scratch("pay-testmode");
    const fs::path& dir = scratch.path();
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
}

} // namespace
