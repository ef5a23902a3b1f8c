#include "payments/service/PaymentSettingsToml.h"
#include "stand/Config.h"

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "payments/BankAccount.h"
#include "payments/EpcQr.h"
#include "payments/SumUp.h"

namespace zelvo::payments {
namespace {

using Node = toml::node_view<const toml::node>;

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

void checkKeys(Node table, const std::string& name, const std::set<std::string>& known)
{
    const auto* t = table.as_table();
    if (!t)
        refuse("Die Einstellung " + name + " muss eine Tabelle sein.");
    for (const auto& [key, value] : *t) {
        (void)value;
        if (!known.count(std::string(key.str())))
            refuse("Unbekannte Einstellung: " + name + "." + std::string(key.str()));
    }
}

std::optional<std::string> text(Node table, const std::string& name, const char* key)
{
    const auto node = table[key];
    if (!node)
        return std::nullopt;
    const auto value = node.value<std::string>();
    if (!value)
        refuse(name + "." + key + " muss ein Text in Anführungszeichen sein.");
    return *value;
}

std::string required(Node table, const std::string& name, const char* key)
{
    auto value = text(table, name, key);
    if (!value || value->empty())
        refuse(name + "." + key + " fehlt.");
    return *value;
}

void whole(Node table, const std::string& name, const char* key, int& out, int lo, int hi)
{
    const auto node = table[key];
    if (!node)
        return;
    const auto value = node.value<int64_t>();
    if (!value || *value < lo || *value > hi) {
        std::ostringstream m;
        m << name << "." << key << " muss eine ganze Zahl von " << lo << " bis " << hi << " sein.";
        refuse(m.str());
    }
    out = int(*value);
}

bool isLoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// http(s)://host[:port][/path] with nothing a header or a shell could take
// apart. `secretGoesAlong`: the API key travels in the request, so plain http
// is only accepted to this machine.
void checkUrl(const std::string& url, const std::string& name, bool secretGoesAlong)
{
    const bool https = url.rfind("https://", 0) == 0;
    const bool http = url.rfind("http://", 0) == 0;
    const std::string rest = url.substr(https ? 8 : http ? 7 : 0);
    const std::string authority = rest.substr(0, rest.find('/'));
    std::string host = authority;
    if (!host.empty() && host.front() != '[') // [::1]:port keeps its brackets
        host = host.substr(0, host.find(':'));
    else
        host = host.substr(0, host.find(']') + 1);
    bool clean = true;
    for (const unsigned char c : url)
        clean = clean && c > ' ' && c < 0x7F && c != '"' && c != '\\';
    if ((!https && !http) || host.empty() || !clean)
        refuse(name + " muss eine Adresse der Form https://host… sein.");
    if (secretGoesAlong && http && !isLoopbackHost(host))
        refuse(name + " muss https verwenden (unverschlüsselt nur zu diesem Rechner).");
}

GiroSettings parseGiro(Node t)
{
    const std::string name = "payments.giro";
    checkKeys(t, name, {"beneficiary", "iban", "bic"});
    GiroSettings giro;
    giro.beneficiary = required(t, name, "beneficiary");
    const auto iban = checkIban(required(t, name, "iban"));
    if (!iban)
        refuse(name + ".iban: " + iban.error());
    giro.iban = iban.value();
    if (const auto bic = text(t, name, "bic"); bic && !bic->empty()) {
        const auto checked = checkBic(*bic);
        if (!checked)
            refuse(name + ".bic: " + checked.error());
        giro.bic = checked.value();
    }
    // The payload's own rules (name length, line breaks) checked once with a
    // sample amount, so an order never meets them first.
    const auto sample = epcPayload({giro.beneficiary, giro.iban, giro.bic, 100, "RF18539007547034"});
    if (!sample)
        refuse(name + ": " + sample.error());
    return giro;
}

NanoSettings parseNano(Node t, bool testMode)
{
    const std::string name = "payments.nano";
    checkKeys(t, name, {"address", "eur_per_nano", "node_url", "poll_seconds", "valid_minutes"});
    NanoSettings nano;
    nano.address = required(t, name, "address");
    if (const auto key = nanoPublicKeyFromAddress(nano.address); !key)
        refuse(name + ".address: " + key.error());
    if (t["eur_per_nano"] && !t["eur_per_nano"].is_string())
        refuse(name + ".eur_per_nano muss ein Text sein, z. B. \"0.85\" (Euro je XNO).");
    nano.eurPerNano = required(t, name, "eur_per_nano");
    const auto rate = parseNanoRate(nano.eurPerNano);
    if (!rate)
        refuse(name + ".eur_per_nano: " + rate.error());
    nano.rate = rate.value();
    if (auto url = text(t, name, "node_url"); url && !url->empty()) {
        checkUrl(*url, name + ".node_url", false);
        nano.nodeUrl = *url;
    } else if (!testMode) {
        refuse(name + ".node_url fehlt (die JSON-RPC-Adresse des Nano-Knotens).");
    }
    whole(t, name, "poll_seconds", nano.pollSeconds, 1, 3600);
    whole(t, name, "valid_minutes", nano.validMinutes, 1, 7 * 24 * 60);
    return nano;
}

SumUpSettings parseSumUp(Node t, bool testMode)
{
    const std::string name = "payments.sumup";
    checkKeys(t, name, {"merchant_code", "api_key_file", "base_url", "poll_seconds", "valid_minutes"});
    SumUpSettings sumup;
    whole(t, name, "poll_seconds", sumup.pollSeconds, 1, 3600);
    whole(t, name, "valid_minutes", sumup.validMinutes, 1, 24 * 60);
    if (auto url = text(t, name, "base_url"))
        sumup.baseUrl = *url;
    checkUrl(sumup.baseUrl, name + ".base_url", true);
    if (testMode) { // the in-process checkout needs neither merchant nor key
        sumup.merchantCode = text(t, name, "merchant_code").value_or("");
        return sumup;
    }
    sumup.merchantCode = required(t, name, "merchant_code");
    sumup.apiKeyFile = required(t, name, "api_key_file");
    auto key = readSumUpApiKey(sumup.apiKeyFile);
    if (!key)
        refuse(name + ".api_key_file: " + key.error());
    sumup.apiKey = std::move(key).value();
    return sumup;
}

} // namespace

PaymentSettings parsePaymentSettings(const toml::table& file)
{
    const Node section = file["payments"];
    PaymentSettings settings;
    if (!section)
        return settings;
    checkKeys(section, "payments", {"test_mode", "giro", "nano", "sumup"});
    if (const auto mode = section["test_mode"]) {
        const auto value = mode.value<bool>();
        if (!value)
            refuse("payments.test_mode muss true oder false sein.");
        settings.testMode = *value;
    }
    if (const auto giro = section["giro"])
        settings.giro = parseGiro(giro);
    if (const auto nano = section["nano"])
        settings.nano = parseNano(nano, settings.testMode);
    if (const auto sumup = section["sumup"])
        settings.sumup = parseSumUp(sumup, settings.testMode);
    return settings;
}

PaymentSettings loadPaymentSettings(const Config& config)
{
    if (config.file.empty())
        return {};
    // loadConfig has parsed this file already, so a syntax error was said there.
    PaymentSettings settings = parsePaymentSettings(toml::parse_file(config.file));
    // Simulated providers on a stand that takes real orders would show ways
    // to pay that never pay.
    if (config.cards.enabled && settings.testMode && !config.cards.testMode)
        throw std::runtime_error("payments.test_mode needs cards.test_mode = true: its providers are simulated");
    return settings;
}

std::string demoPaymentsConfigText()
{
    // A fixed key, not anybody's wallet: the demo never asks a node about it.
    NanoPublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x5A ^ i);
    return "\n# Payments of the demo stand: every method set up, none of them real.\n"
           "[payments]\n"
           "test_mode = true\n\n"
           "[payments.giro]\n"
           "beneficiary = \"Glimmora Demo\"\n"
           "iban = \"DE02120300000000202051\"\n"
           "bic = \"BYLADEM1001\"\n\n"
           "[payments.nano]\n"
           "address = \"" +
        nanoAddressFromPublicKey(key) +
        "\"\n"
        "eur_per_nano = \"0.85\"\n\n"
        "[payments.sumup]\n"
        "merchant_code = \"DEMO\"\n";
}

} // namespace zelvo::payments
