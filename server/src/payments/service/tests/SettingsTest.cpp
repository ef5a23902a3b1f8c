// [payments] is read at start: every bad value stops the server with a
// German message, and a good one sets up exactly the methods it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "TempDir.h"
#include "payments/CreditorReference.h"
#include "payments/Nano.h"
#include "payments/service/PaymentData.h"
#include "payments/service/PaymentSettingsToml.h"
#include "stand/Config.h"

using namespace zelvo::payments;
namespace fs = std::filesystem;

namespace {

std::string validAddress()
{
    NanoPublicKey key{};
    key.fill(7);
    return nanoAddressFromPublicKey(key);
}

PaymentSettings parse(const std::string& text) { return parsePaymentSettings(toml::parse(text)); }

struct KeyFile {
    testdir::TempDir dir{"pay-settings"};
    fs::path path = dir.path() / "sumup.key";
    explicit KeyFile(mode_t mode)
    {
        std::ofstream(path) << "sup_sk_secret\n";
        ::chmod(path.c_str(), mode);
    }
};

} // namespace

TEST(PaymentSettings, NoSectionMeansNoMethod)
{
    const auto s = parse("");
    EXPECT_FALSE(s.payReady());
    EXPECT_FALSE(s.nanoReady());
    EXPECT_FALSE(s.sumupReady());
}

TEST(PaymentSettings, AllThreeMethodsReadAndNormalised)
{
    KeyFile key(0600);
    const auto s = parse("[payments.giro]\nbeneficiary = \"Foto Stand\"\niban = \"de89 3704 0044 0532 0130 00\"\n"
                         "bic = \"cobadeffxxx\"\n"
                         "[payments.nano]\naddress = \"" +
                         validAddress() +
                         "\"\neur_per_nano = \"0.85\"\n"
                         "node_url = \"http://127.0.0.1:7076\"\npoll_seconds = 3\n"
                         "[payments.sumup]\nmerchant_code = \"MC1\"\napi_key_file = \"" +
                         key.path.string() + "\"\n");
    ASSERT_TRUE(s.payReady() && s.nanoReady() && s.sumupReady());
    EXPECT_EQ(s.giro->iban, "DE89370400440532013000");
    EXPECT_EQ(s.giro->bic, "COBADEFFXXX");
    EXPECT_EQ(s.nano->pollSeconds, 3);
    EXPECT_EQ(s.sumup->apiKey, "sup_sk_secret");
    EXPECT_EQ(s.sumup->baseUrl, "https://api.sumup.com");
    EXPECT_FALSE(s.testMode);
}

TEST(PaymentSettings, BadValuesStopTheServer)
{
    KeyFile open(0644);
    KeyFile good(0600);
    const std::string nano = "[payments.nano]\naddress = \"" + validAddress() + "\"\neur_per_nano = \"0.85\"\n";
    const std::string sumup =
        "[payments.sumup]\nmerchant_code = \"MC1\"\napi_key_file = \"" + good.path.string() + "\"\n";
    std::string damaged = validAddress();
    damaged.back() = damaged.back() == '1' ? '3' : '1';
    const struct {
        const char* name;
        std::string toml;
        const char* says; // a part of the message
    } cases[] = {
        {"IBAN check digits", "[payments.giro]\nbeneficiary = \"X\"\niban = \"DE89370400440532013001\"\n", "IBAN"},
        {"BIC shape", "[payments.giro]\nbeneficiary = \"X\"\niban = \"DE89370400440532013000\"\nbic = \"COBA\"\n",
         "bic"},
        {"no beneficiary", "[payments.giro]\niban = \"DE89370400440532013000\"\n", "beneficiary fehlt"},
        {"name too long",
         "[payments.giro]\nbeneficiary = \"" + std::string(71, 'a') + "\"\niban = \"DE89370400440532013000\"\n",
         "payments.giro"},
        {"unknown key", "[payments.giro]\nbeneficiary = \"X\"\niban = \"DE89370400440532013000\"\nibna = \"x\"\n",
         "Unbekannte Einstellung: payments.giro.ibna"},
        {"unknown method", "[payments.paypal]\nx = 1\n", "Unbekannte Einstellung: payments.paypal"},
        {"Nano checksum",
         "[payments.nano]\naddress = \"" + damaged +
             "\"\neur_per_nano = \"0.85\"\nnode_url = \"http://127.0.0.1:7076\"\n",
         "payments.nano.address"},
        {"Nano rate as a float",
         "[payments.nano]\naddress = \"" + validAddress() +
             "\"\neur_per_nano = 0.85\nnode_url = \"http://127.0.0.1:7076\"\n",
         "eur_per_nano"},
        {"Nano without node", nano, "node_url fehlt"},
        {"Nano node not a URL", nano + "node_url = \"127.0.0.1:7076\"\n", "node_url"},
        {"poll out of range", nano + "node_url = \"http://127.0.0.1:7076\"\npoll_seconds = 0\n", "poll_seconds"},
        {"key file others may read",
         "[payments.sumup]\nmerchant_code = \"MC1\"\napi_key_file = \"" + open.path.string() + "\"\n", "chmod 600"},
        {"no key file", "[payments.sumup]\nmerchant_code = \"MC1\"\napi_key_file = \"/nonexistent/key\"\n", "fehlt"},
        {"no merchant", "[payments.sumup]\napi_key_file = \"" + good.path.string() + "\"\n", "merchant_code fehlt"},
        {"key sent in clear to another host", sumup + "base_url = \"http://api.sumup.com\"\n", "https"},
        {"header injection in URL", sumup + "base_url = \"https://api.sumup.com\\r\\nX: y\"\n", "base_url"},
        {"test_mode not a flag", "[payments]\ntest_mode = \"yes\"\n", "test_mode"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.toml);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // Plain http is fine to this machine (a stand-in provider), and in test
    // mode neither node nor key is needed.
    EXPECT_NO_THROW(parse(sumup + "base_url = \"http://127.0.0.1:9/\"\n"));
    const auto test = parse("[payments]\ntest_mode = true\n" + nano + "[payments.sumup]\n");
    EXPECT_TRUE(test.nanoReady() && test.sumupReady() && test.testMode);
}

TEST(PaymentSettings, TheStandsConfigReadsThemAndTheDemoBlockIsValid)
{
    const testdir::TempDir scratch("pay-config");
    const fs::path& dir = scratch.path();
    std::ofstream(dir / "zelvo.toml") << zelvo::payments::demoPaymentsConfigText();
    const auto demo = loadPaymentSettings(zelvo::loadConfig(dir.string()));
    EXPECT_TRUE(demo.payReady() && demo.nanoReady() && demo.sumupReady());
    EXPECT_TRUE(demo.testMode);
    std::ofstream(dir / "zelvo.toml") << "[payments.giro]\nbeneficiary = \"X\"\niban = \"DE00\"\n";
    EXPECT_THROW(loadPaymentSettings(zelvo::loadConfig(dir.string())), std::runtime_error);
}

TEST(PaymentData, OrderAnswerCarriesTheMethodsSetUp)
{
    PaymentSettings s = parse("[payments]\ntest_mode = true\n[payments.giro]\nbeneficiary = \"Foto Stand\"\n"
                              "iban = \"DE02120300000000202051\"\n[payments.nano]\naddress = \"" +
                              validAddress() + "\"\neur_per_nano = \"0.85\"\n");
    const PayableOrder order{42, "RF3442", 250, 0};
    const auto data = orderPaymentData(s, order);
    ASSERT_TRUE(data.ok()) << data.error();
    const auto& j = data.value();
    EXPECT_EQ(j["epc"], "BCD\n002\n1\nSCT\n\nFoto Stand\nDE02120300000000202051\nEUR2.50\n\nRF3442");
    const auto request = nanoPaymentRequest(validAddress(), 250, s.nano->rate, 42).value();
    EXPECT_EQ(j["nano"]["address"], validAddress());
    EXPECT_EQ(j["nano"]["uri"], "nano:" + validAddress() + "?amount=" + nanoRawToString(request.amountRaw));
    EXPECT_EQ(j["nano"]["amount_display"], request.amountDisplay);
    // Another order, another amount: the block's amount names its order.
    EXPECT_NE(orderPaymentData(s, {43, creditorReferenceForOrder(43), 250, 0}).value()["nano"]["uri"],
              j["nano"]["uri"]);

    s.nano.reset();
    s.giro.reset();
    EXPECT_EQ(orderPaymentData(s, order).value(), nlohmann::json::object());
}
