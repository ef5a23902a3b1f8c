#pragma once
// The stand's ways to be paid, as zelvo.toml's [payments] tables set them up.
// Each method is optional; a method whose table is present is checked in full
// at start, so a typo stops the server instead of printing codes nobody can pay.
#include <cstdint>
#include <optional>
#include <string>

#include "payments/Nano.h"

namespace zelvo {
struct Config;
}

namespace zelvo::payments {

struct GiroSettings {
    std::string beneficiary; // the account holder's name, 1..70 characters
    std::string iban;        // electronic form
    std::string bic;         // empty: reached by IBAN alone
};

struct NanoSettings {
    std::string address;
    std::string eurPerNano; // as written, e.g. "0.85"
    NanoRate rate;
    std::string nodeUrl; // the node's JSON-RPC; empty only in test mode
    int pollSeconds = 10;
    int validMinutes = 60; // a block after this is late and pays nothing
};

struct SumUpSettings {
    std::string merchantCode;
    std::string apiKeyFile;
    std::string apiKey; // read at start from apiKeyFile; never printed
    std::string baseUrl = "https://api.sumup.com";
    int pollSeconds = 5;
    int validMinutes = 60; // the checkout's valid_until at the provider, from its creation
};

struct PaymentSettings {
    // No provider is called: no Nano node, an in-process card checkout.
    bool testMode = false;
    std::optional<GiroSettings> giro;
    std::optional<NanoSettings> nano;
    std::optional<SumUpSettings> sumup;

    bool payReady() const { return giro.has_value(); }
    bool nanoReady() const { return nano.has_value(); }
    bool sumupReady() const { return sumup.has_value(); }
};

// The [payments] block `zelvo-server demo` writes: all three methods in test
// mode, with a test IBAN and a test Nano account.
std::string demoPaymentsConfigText();

// The [payments] tables of the file `config` was read from (none: no
// methods), checked against its [cards]. Throws std::runtime_error as
// loadConfig does, so `serve` refuses a bad block before it listens.
PaymentSettings loadPaymentSettings(const Config& config);

} // namespace zelvo::payments
