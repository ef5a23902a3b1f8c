// GiroCode texts, creditor references and the stand's bank account checks.
#include <gtest/gtest.h>

#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include <memory>

#include "payments/BankAccount.h"
#include "payments/CreditorReference.h"
#include "payments/EpcQr.h"

using namespace zelvo::payments;

namespace {

// Renders `payload` as banking apps see it (byte mode, level M as the EPC
// asks) and reads it back with an independent decoder.
std::string qrRoundTrip(const std::string& payload)
{
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code)
        return "<encode failed>";
    constexpr int kScale = 4;
    constexpr int kQuiet = 4;
    const int side = (code->width + 2 * kQuiet) * kScale;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < kScale; ++dy)
                    for (int dx = 0; dx < kScale; ++dx)
                        pixels[static_cast<std::size_t>((y + kQuiet) * kScale + dy) * static_cast<std::size_t>(side) +
                               static_cast<std::size_t>((x + kQuiet) * kScale + dx)] = 0;
    const ZXing::ImageView image(pixels.data(), side, side, ZXing::ImageFormat::Lum);
    const auto result = ZXing::ReadBarcode(image, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid())
        return "<decode failed>";
    const auto& bytes = result.bytes();
    return {bytes.begin(), bytes.end()};
}

std::string repeat(const std::string& unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

TEST(CreditorReference, CheckDigitsAndOrderReferences)
{
    // Expected values computed outside this code (ISO 11649 example and a
    // separate mod 97-10 calculation).
    struct Case {
        std::string body;
        std::string digits;
    };
    for (const Case& c :
         {Case{"539007547034", "18"}, Case{"1", "74"}, Case{"42", "34"}, Case{"abc123", "47"}, Case{"2348231", "71"}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(creditorReferenceCheckDigits(c.body), c.digits);
    }
    EXPECT_EQ(creditorReferenceCheckDigits(""), std::nullopt);
    EXPECT_EQ(creditorReferenceCheckDigits("1234567890123456789012"), std::nullopt); // 22 > 21
    EXPECT_EQ(creditorReferenceCheckDigits("12-34"), std::nullopt);

    EXPECT_EQ(creditorReferenceForOrder(42), "RF3442");
    EXPECT_EQ(creditorReferenceForOrder(INT64_MAX), "RF329223372036854775807");
    EXPECT_THROW(creditorReferenceForOrder(0), std::invalid_argument);
    EXPECT_THROW(creditorReferenceForOrder(-7), std::invalid_argument);
}

TEST(CreditorReference, Validity)
{
    struct Case {
        std::string reference;
        bool valid;
    };
    for (const Case& c : {Case{"RF18539007547034", true}, Case{"RF18 5390 0754 7034", true},
                          Case{"rf18539007547034", true}, Case{"RF19539007547034", false}, Case{"RF18", false},
                          Case{"RF81539007547034", false}, Case{"XX18539007547034", false},
                          Case{"RF18539007547034!", false}, Case{"RF" + std::string(24, '1'), false}}) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(isValidCreditorReference(c.reference), c.valid);
    }
}

TEST(CreditorReference, FoundInFreeText)
{
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    for (const Case& c : {
             Case{"Postkarte RF18539007547034 danke", "RF18539007547034"},
             Case{"RF18 5390 0754 7034", "RF18539007547034"},
             Case{"Ref. rf18 5390 0754 7034 Danke Gruss", "RF18539007547034"},
             Case{"Bestellung RF3442", "RF3442"},
             Case{"Bestellung 42", std::nullopt},
             Case{"XRF18539007547034", std::nullopt}, // part of a longer word
             Case{"RF19539007547034", std::nullopt},  // wrong check digits
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findCreditorReference(c.text), c.found);
    }
}

TEST(BankAccount, Iban)
{
    struct Case {
        std::string input;
        std::optional<std::string> normalised; // none: refused
    };
    for (const Case& c : {
             Case{"DE89370400440532013000", "DE89370400440532013000"},
             Case{"DE89 3704 0044 0532 0130 00", "DE89370400440532013000"},
             Case{"de89 3704 0044 0532 0130 00", "DE89370400440532013000"},
             Case{"AT61 1904 3002 3457 3201", "AT611904300234573201"},
             Case{"NL91ABNA0417164300", "NL91ABNA0417164300"},
             Case{"DE88370400440532013000", std::nullopt}, // check digits
             Case{"DE89370400440532013001", std::nullopt}, // a typo in the account
             Case{"DE8937040044053201300", std::nullopt},  // 21 characters
             Case{"AT6119043002345732012", std::nullopt},  // 21 instead of 20
             Case{"US64SVBKUS6S3300958879", std::nullopt}, // outside SEPA
             Case{"DE89-3704-0044-0532-0130-00", std::nullopt},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.input);
        const auto checked = checkIban(c.input);
        ASSERT_EQ(checked.ok(), c.normalised.has_value()) << checked.error();
        if (checked) {
            EXPECT_EQ(checked.value(), *c.normalised);
        } else {
            EXPECT_FALSE(checked.error().empty());
        }
    }
    EXPECT_EQ(checkIban("DE88370400440532013000").error(),
              "Die Prüfziffern der IBAN stimmen nicht – bitte auf Tippfehler prüfen.");
    EXPECT_EQ(checkIban("DE8937040044053201300").error(), "Eine IBAN aus DE hat 22 Zeichen, diese hat 21.");
}

TEST(BankAccount, Bic)
{
    struct Case {
        std::string input;
        std::optional<std::string> normalised;
    };
    for (const Case& c : {
             Case{"COBADEFFXXX", "COBADEFFXXX"},
             Case{"COBADEFF", "COBADEFF"},
             Case{"cobadeff", "COBADEFF"},
             Case{"GENO DEF1 M04", "GENODEF1M04"},
             Case{"COBADEF", std::nullopt},
             Case{"COBADEFFXX", std::nullopt},
             Case{"C0BADEFF", std::nullopt}, // digit in the bank code
             Case{"COBAD3FF", std::nullopt}, // digit in the country
             Case{"COBADEF_", std::nullopt},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.input);
        const auto checked = checkBic(c.input);
        ASSERT_EQ(checked.ok(), c.normalised.has_value()) << checked.error();
        if (checked) {
            EXPECT_EQ(checked.value(), *c.normalised);
        }
    }
}

TEST(EpcPayload, ExactTextForOneOrder)
{
    const EpcTransfer transfer{"Glimmora Fotostand", "DE89 3704 0044 0532 0130 00", "cobadeffxxx", 1250,
                               creditorReferenceForOrder(42)};
    const auto payload = epcPayload(transfer);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload.value(),
              "BCD\n002\n1\nSCT\nCOBADEFFXXX\nGlimmora Fotostand\nDE89370400440532013000\nEUR12.50\n\nRF3442");
}

TEST(EpcPayload, TableRoundTripsThroughQr)
{
    struct Case {
        std::string label;
        EpcTransfer transfer;
        std::string nameLine;
        std::string bicLine;
        std::string amountLine;
    };
    const std::string seventy = repeat("Ä", 35) + repeat("o", 35);
    const std::vector<Case> cases = {
        {"with BIC", {"Stand", "AT611904300234573201", "BKAUATWW", 100, "RF741"}, "Stand", "BKAUATWW", "EUR1.00"},
        {"without BIC", {"Stand", "NL91ABNA0417164300", "", 5, "RF3442"}, "Stand", "", "EUR0.05"},
        {"umlauts and the whole set",
         {"Bäckerei Müller & Söhne - Grüße (Hof 2/3) ?:.,'+*$%", "DE89370400440532013000", "", 99999999999,
          "RF18539007547034"},
         "Bäckerei Müller & Söhne - Grüße (Hof 2/3) ?:.,'+*$%",
         "",
         "EUR999999999.99"},
        {"70 characters",
         {seventy, "DE89370400440532013000", "COBADEFF", 300, creditorReferenceForOrder(INT64_MAX)},
         seventy,
         "COBADEFF",
         "EUR3.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto payload = epcPayload(c.transfer);
        ASSERT_TRUE(payload) << payload.error();
        const std::string& text = payload.value();
        EXPECT_LE(text.size(), kEpcMaxPayloadBytes);
        const std::string expected = "BCD\n002\n1\nSCT\n" + c.bicLine + "\n" + c.nameLine + "\n" +
            checkIban(c.transfer.iban).value() + "\n" + c.amountLine + "\n\n" +
            normaliseCreditorReference(c.transfer.creditorReference);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(qrRoundTrip(text), text);
    }
}

TEST(EpcPayload, RefusesWhatWouldMisleadABankingApp)
{
    const EpcTransfer good{"Stand", "DE89370400440532013000", "", 250, "RF3442"};
    struct Case {
        std::string label;
        EpcTransfer transfer;
    };
    auto with = [&](auto change) {
        EpcTransfer t = good;
        change(t);
        return t;
    };
    const std::vector<Case> cases = {
        {"71 characters", with([](EpcTransfer& t) { t.beneficiaryName = std::string(71, 'a'); })},
        {"empty name", with([](EpcTransfer& t) { t.beneficiaryName.clear(); })},
        // A line break would move the IBAN into the name's place.
        {"line break in name", with([](EpcTransfer& t) { t.beneficiaryName = "Stand\nDE00"; })},
        {"broken UTF-8", with([](EpcTransfer& t) { t.beneficiaryName = "St\xC3"; })},
        {"bad IBAN", with([](EpcTransfer& t) { t.iban = "DE88370400440532013000"; })},
        {"bad BIC", with([](EpcTransfer& t) { t.bic = "COBADE"; })},
        {"zero amount", with([](EpcTransfer& t) { t.amountCents = 0; })},
        {"negative amount", with([](EpcTransfer& t) { t.amountCents = -100; })},
        {"amount too large", with([](EpcTransfer& t) { t.amountCents = 100'000'000'000; })},
        {"bad reference", with([](EpcTransfer& t) { t.creditorReference = "RF3542"; })},
        // Outside the SEPA character set: a bank may drop or replace them.
        {"emoji", with([](EpcTransfer& t) { t.beneficiaryName = "Stand 🎄"; })},
        {"en dash", with([](EpcTransfer& t) { t.beneficiaryName = "Stand – Nord"; })},
        {"Cyrillic", with([](EpcTransfer& t) { t.beneficiaryName = "Стенд"; })},
        {"direction override", with([](EpcTransfer& t) { t.beneficiaryName = "Stand\u202E"; })},
        {"tab", with([](EpcTransfer& t) { t.beneficiaryName = "Stand\tNord"; })},
        {"underscore", with([](EpcTransfer& t) { t.beneficiaryName = "Stand_Nord"; })},
    };
    ASSERT_TRUE(epcPayload(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto payload = epcPayload(c.transfer);
        EXPECT_FALSE(payload);
        EXPECT_FALSE(payload.error().empty());
    }
}
