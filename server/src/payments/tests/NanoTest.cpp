// Nano addresses, prices in raw and the decision which orders are paid.
#include <gtest/gtest.h>

#include "payments/Nano.h"

using namespace zelvo::payments;

namespace {

NanoPublicKey keyFromHex(std::string_view hex)
{
    NanoPublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

NanoRaw raw(std::string_view decimal) { return parseNanoRaw(decimal).value(); }

// The network's genesis account: its key and address are published widely.
constexpr std::string_view kGenesisKey = "E89208DD038FBB269987689621D52292AE9C35941A7484756ECCED92A65093BA";
constexpr std::string_view kGenesisAddress = "nano_3t6k35gi95xu6tergt6p69ck76ogmitsa8mnijtpxm9fkcm736xtoncuohr3";

} // namespace

TEST(NanoAddress, EncodesAKnownKeyAndReadsItBack)
{
    const auto key = keyFromHex(kGenesisKey);
    EXPECT_EQ(nanoAddressFromPublicKey(key), kGenesisAddress);
    const auto back = nanoPublicKeyFromAddress(kGenesisAddress);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), key);

    NanoPublicKey zero{};
    const std::string zeroAddress = nanoAddressFromPublicKey(zero);
    EXPECT_TRUE(nanoPublicKeyFromAddress(zeroAddress));
    EXPECT_EQ(zeroAddress.substr(0, 57), "nano_" + std::string(52, '1'));
}

TEST(NanoAddress, RefusesDamagedAddresses)
{
    const std::string good(kGenesisAddress);
    auto flip = [&](std::size_t pos) {
        std::string s = good;
        s[pos] = s[pos] == '1' ? '3' : '1';
        return s;
    };
    struct Case {
        std::string label;
        std::string address;
        std::string message;
    };
    const std::string checksum = "Die Prüfsumme der Nano-Adresse stimmt nicht – bitte auf Tippfehler prüfen.";
    const std::string shape = "Die Nano-Adresse muss mit „nano_“ beginnen und 65 Zeichen lang sein.";
    const std::string alphabet = "Die Nano-Adresse enthält ungültige Zeichen.";
    for (const Case& c : {
             Case{"checksum character", flip(good.size() - 1), checksum},
             Case{"key character", flip(20), checksum},
             // The first character holds 4 padding bits that must be 0.
             Case{"padding bits", "nano_4" + good.substr(6), alphabet},
             Case{"letter outside the alphabet (l)", good.substr(0, 10) + "l" + good.substr(11), alphabet},
             Case{"legacy prefix", "xrb_" + good.substr(5), shape},
             Case{"upper case", "NANO_" + good.substr(5), shape},
             Case{"one short", good.substr(0, good.size() - 1), shape},
             Case{"empty", "", shape},
         }) {
        SCOPED_TRACE(c.label);
        const auto key = nanoPublicKeyFromAddress(c.address);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.message);
    }
}

TEST(NanoPrice, CentsToRaw)
{
    struct Case {
        std::string rate; // EUR per XNO
        Cents cents;
        std::string raw;
        std::string display;
    };
    for (const Case& c : {
             Case{"1", 250, "2500000000000000000000000000000", "2.500000 XNO"},
             // 2.50 / 0.85 = 2.94117647… XNO, rounded up to the micro-XNO
             Case{"0.85", 250, "2941177000000000000000000000000", "2.941177 XNO"},
             Case{"3", 100, "333334000000000000000000000000", "0.333334 XNO"},
             Case{"3.000", 100, "333334000000000000000000000000", "0.333334 XNO"},
             // Never rounded down to nothing.
             Case{"1000000", 1, "1000000000000000000000000", "0.000001 XNO"},
             Case{"0.000001", 1, "10000000000000000000000000000000000", "10000.000000 XNO"},
         }) {
        SCOPED_TRACE(c.rate + " / " + std::to_string(c.cents));
        const auto rate = parseNanoRate(c.rate);
        ASSERT_TRUE(rate) << rate.error();
        const auto converted = nanoRawForCents(c.cents, rate.value());
        ASSERT_TRUE(converted) << converted.error();
        EXPECT_EQ(nanoRawToString(converted.value()), c.raw);
        EXPECT_EQ(nanoAmountDisplay(converted.value()), c.display);
    }
    // More Nano than 128 bits of raw can hold.
    EXPECT_FALSE(nanoRawForCents(99'999'999'999, parseNanoRate("0.000000000001").value()));
    EXPECT_FALSE(nanoRawForCents(0, parseNanoRate("1").value()));
}

TEST(NanoPrice, RateMustBeAPlainPositiveDecimal)
{
    for (const std::string bad : {"", "0", "0.000", "-1", "1,5", "1e3", ".5", "5.", " 1", "1.2.3", "0.0000000000001",
                                  "1234567890123456789012345678901"}) {
        SCOPED_TRACE(bad);
        const auto rate = parseNanoRate(bad);
        ASSERT_FALSE(rate);
        EXPECT_NE(rate.error().find("Nano-Kurs"), std::string::npos);
    }
}

TEST(NanoPrice, PaymentRequestIsUniquePerOrder)
{
    const auto rate = parseNanoRate("0.85").value();
    const auto request = nanoPaymentRequest(kGenesisAddress, 250, rate, 42);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(nanoRawToString(request.value().amountRaw), "2941219000000000000000000000000");
    EXPECT_EQ(request.value().uri,
              std::string("nano:") + std::string(kGenesisAddress) + "?amount=2941219000000000000000000000000");
    EXPECT_EQ(request.value().amountDisplay, "2.941219 XNO");

    // Same price, neighbouring and largest order ids: all different amounts.
    std::set<NanoRaw> amounts;
    for (const std::int64_t id : {std::int64_t{1}, std::int64_t{2}, std::int64_t{43}, INT64_MAX})
        amounts.insert(nanoPaymentRequest(kGenesisAddress, 250, rate, id).value().amountRaw);
    amounts.insert(request.value().amountRaw);
    EXPECT_EQ(amounts.size(), 5u);

    EXPECT_FALSE(nanoPaymentRequest(kGenesisAddress, 250, rate, 0));
    EXPECT_FALSE(nanoPaymentRequest("nano_1111", 250, rate, 42));
}

// What a visitor types from the screen is read by the wallet as XNO with
// these decimals: it has to come out as the very raw amount asked for.
TEST(NanoPrice, TheAmountShownIsTheAmountAsked)
{
    const auto typed = [](const std::string& display) {
        const std::string number = display.substr(0, display.find(' '));
        const auto point = number.find('.');
        std::string digits = number.substr(0, point) + number.substr(point + 1);
        digits.append(30 - (number.size() - point - 1), '0');
        return parseNanoRaw(digits.substr(digits.find_first_not_of('0'))).value();
    };
    std::set<NanoRaw> seen;
    for (const std::string rateText : {"0.85", "1", "3", "0.000001"}) {
        const auto rate = parseNanoRate(rateText).value();
        for (std::int64_t id = 1; id <= 2000; ++id) {
            const auto r = nanoPaymentRequest(kGenesisAddress, 250, rate, id).value();
            ASSERT_EQ(typed(r.amountDisplay), r.amountRaw) << rateText << " order " << id << ": " << r.amountDisplay;
            ASSERT_NE(r.uri.find("?amount=" + nanoRawToString(r.amountRaw)), std::string::npos);
            if (rateText == "0.85" && id <= kNanoOrderSlots)
                seen.insert(r.amountRaw);
        }
    }
    // A thousand orders in a row ask a thousand different amounts.
    EXPECT_EQ(seen.size(), std::size_t(kNanoOrderSlots));
}

TEST(NanoPrice, RawToCentsRoundsDown)
{
    const auto rate = parseNanoRate("0.85").value();
    EXPECT_EQ(nanoRawToCents(raw("2941219000000000000000000000000"), rate), 250);
    EXPECT_EQ(nanoRawToCents(raw("1000000000000000000000000000000"), rate), 85);
    EXPECT_EQ(nanoRawToCents(raw("1"), rate), 0);
}

TEST(NanoMatching, ExactAmountWithinValidity)
{
    const std::vector<NanoOpenOrder> orders = {
        {1, raw("2500000000000000000000000000001"), 1000, 2000},
        {2, raw("2500000000000000000000000000002"), 1000, 2000},
        {3, raw("2500000000000000000000000000003"), 1000, 2000},
        {4, raw("2500000000000000000000000000004"), 1000, 2000},
        {5, raw("2500000000000000000000000000005"), 1000, 2000},
    };
    const std::vector<NanoBlock> blocks = {
        {"H1", raw("2500000000000000000000000000001"), "nano_src", 1500},         // paid
        {"H2", raw("2500000000000000000000000000001"), "nano_src", 1600},         // pays 1 again: ignored
        {"H3", raw("2500000000000000000000000000000"), "nano_src", 1500},         // one raw short of order 2
        {"H4", raw("2500000000000000000000000000003"), "nano_src", 2001},         // after order 3 ran out
        {"H5", raw("2500000000000000000000000000004"), "nano_src", std::nullopt}, // receivable, seen now
        {"H5", raw("2500000000000000000000000000004"), "nano_src", 1500},         // the same block, received later
        {"USED", raw("2500000000000000000000000000005"), "nano_src", 1500},       // counted by an earlier run
    };
    const auto paid = matchNanoPayments(blocks, orders, {"USED"}, 1800);
    ASSERT_EQ(paid.size(), 2u);
    EXPECT_EQ(paid[0].orderId, 1);
    EXPECT_EQ(paid[0].blockHash, "H1");
    EXPECT_EQ(paid[1].orderId, 4);
    EXPECT_EQ(paid[1].blockHash, "H5");

    // The receivable block is not counted once the order has run out.
    EXPECT_TRUE(matchNanoPayments(std::span(blocks).subspan(4, 1), orders, {}, 2500).empty());
}

TEST(NanoMatching, TwoOrdersWithOneAmountAreNeitherPaid)
{
    const std::vector<NanoOpenOrder> orders = {{1, raw("7"), 0, 100}, {2, raw("7"), 0, 100}};
    const std::vector<NanoBlock> blocks = {{"H", raw("7"), "nano_src", 50}};
    EXPECT_TRUE(matchNanoPayments(blocks, orders, {}, 50).empty());
    // Order 1001 shares order 1's slot, but not its time: it is paid.
    const std::vector<NanoOpenOrder> apart = {{1, raw("7"), 0, 100}, {1001, raw("7"), 200, 300}};
    const std::vector<NanoBlock> late = {{"H", raw("7"), "nano_src", 250}};
    const auto paid = matchNanoPayments(late, apart, {}, 250);
    ASSERT_EQ(paid.size(), 1u);
    EXPECT_EQ(paid[0].orderId, 1001);
}
