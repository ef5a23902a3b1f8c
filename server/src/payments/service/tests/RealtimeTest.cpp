// The stand's payment workers on their own threads, on the real clock: they
// poll by themselves and stop promptly, also while a provider hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "FakeHttpServer.h"
#include "MemoryLedger.h"
#include "TempDir.h"
#include "payments/Nano.h"
#include "payments/service/PaymentServices.h"
#include "stand/Crypto.h"
#include "stand/Stand.h"

using namespace zelvo;
using namespace zelvo::payments;
using namespace zelvo::payments::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PaymentWorkers, PollOnTheirOwnAndStopPromptly)
{
    cryptoInit();
    const testdir::TempDir scratch("pay-realtime");
    const fs::path& dir = scratch.path();
    NanoPublicKey key{};
    key.fill(3);
    const std::string address = nanoAddressFromPublicKey(key);
    SystemClock clock;
    MemoryLedger ledger;
    ledger.add(5, 300, clock.nowMs());
    const NanoRaw owed = nanoPaymentRequest(address, 300, parseNanoRate("0.85").value(), 5).value().amountRaw;
    // The node has order 5's exact amount; the card provider hangs.
    FakeHttpServer node([&](const FakeHttpServer::Request& r) {
        if (r.body.find("account_history") != std::string::npos)
            return FakeHttpServer::Reply{200, R"({"history": ""})", 0ms};
        return FakeHttpServer::Reply{
            200, R"({"blocks": {"H5": {"amount": ")" + nanoRawToString(owed) + R"(", "source": "nano_x"}}})", 0ms};
    });
    std::ofstream(dir / "key") << "k";
    ::chmod((dir / "key").c_str(), 0600);
    FakeHttpServer provider([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, "{}", 60s}; });
    std::ofstream(dir / "zelvo.toml")
        << "[payments.nano]\naddress = \"" << address << "\"\neur_per_nano = \"0.85\"\npoll_seconds = 1\nnode_url = \""
        << node.baseUrl() << "\"\n[payments.sumup]\nmerchant_code = \"M\"\npoll_seconds = 1\napi_key_file = \""
        << (dir / "key").string() << "\"\nbase_url = \"" << provider.baseUrl() << "\"\n";
    Stand stand(dir.string(), loadConfig(dir.string()), clock);
    PaymentServices services(stand, ledger);
    ASSERT_NE(services.cardCheckouts(), nullptr);
    services.start();
    for (int i = 0; i < 100 && !ledger.paid(5); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ledger.paid(5)) << "the watcher never polled";
    // A checkout request parked at the hanging provider, another queued.
    std::atomic<int> answered503{0};
    for (int i = 0; i < 2; ++i)
        services.cardCheckouts()->requestCheckout({6 + i, "RF", 100, 0},
                                                  [&](Reply r) { answered503 += r.status == 502 || r.status == 503; });
    const auto stopping = std::chrono::steady_clock::now();
    services.stop();
    // Bounded by the provider time-out (8 s), not by the hang (60 s).
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
    EXPECT_EQ(answered503.load(), 2);
}
