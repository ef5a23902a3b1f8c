#include "payments/Nano.h"

#include <algorithm>
#include <map>
#include <sodium.h>

namespace zelvo::payments {
namespace {

constexpr std::string_view kAlphabet = "13456789abcdefghijkmnopqrstuwxyz";
constexpr std::string_view kPrefix = "nano_";
constexpr std::size_t kKeyChars = 52;
constexpr std::size_t kChecksumChars = 8;

NanoRaw pow10(unsigned n)
{
    NanoRaw v = 1;
    while (n-- > 0)
        v *= 10;
    return v;
}

const NanoRaw kRawPerMicro = pow10(24);
constexpr NanoRaw kMaxRaw = ~NanoRaw{0};

std::array<std::uint8_t, 5> checksum(const NanoPublicKey& key)
{
    std::array<std::uint8_t, 5> hash{};
    crypto_generichash(hash.data(), hash.size(), key.data(), key.size(), nullptr, 0);
    std::reverse(hash.begin(), hash.end());
    return hash;
}

// Big-endian bits of `bytes`, read `chars` groups of five from the end
// backwards, so leading padding bits come out as zeros.
std::string encode(const std::uint8_t* bytes, std::size_t size, std::size_t chars)
{
    std::string out(chars, '1');
    std::size_t bit = size * 8; // one past the last bit still to encode, counted from the front
    for (std::size_t c = chars; c-- > 0;) {
        unsigned value = 0;
        for (unsigned k = 0; k < 5; ++k) {
            if (bit == 0)
                break;
            --bit;
            const unsigned b = (bytes[bit / 8] >> (7 - bit % 8)) & 1u;
            value |= b << k;
        }
        out[c] = kAlphabet[value];
    }
    return out;
}

// The inverse of encode(): false when bits beyond `size` bytes are set.
bool decode(std::string_view text, std::uint8_t* bytes, std::size_t size)
{
    std::fill(bytes, bytes + size, 0);
    std::size_t bit = size * 8;
    for (std::size_t c = text.size(); c-- > 0;) {
        const auto pos = kAlphabet.find(text[c]);
        if (pos == std::string_view::npos)
            return false;
        for (unsigned k = 0; k < 5; ++k) {
            const unsigned b = (static_cast<unsigned>(pos) >> k) & 1u;
            if (bit == 0) {
                if (b != 0)
                    return false;
                continue;
            }
            --bit;
            if (b != 0)
                bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (1u << (7 - bit % 8)));
        }
    }
    return true;
}

} // namespace

std::string nanoRawToString(NanoRaw raw)
{
    if (raw == 0)
        return "0";
    std::string out;
    while (raw > 0) {
        out += static_cast<char>('0' + static_cast<int>(raw % 10));
        raw /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<NanoRaw> parseNanoRaw(std::string_view decimal)
{
    if (decimal.empty() || decimal.size() > 39)
        return std::nullopt;
    NanoRaw value = 0;
    for (const char c : decimal) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<unsigned>(c - '0');
        if (value > (kMaxRaw - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string nanoAddressFromPublicKey(const NanoPublicKey& key)
{
    const auto sum = checksum(key);
    return std::string(kPrefix) + encode(key.data(), key.size(), kKeyChars) +
        encode(sum.data(), sum.size(), kChecksumChars);
}

Outcome<NanoPublicKey> nanoPublicKeyFromAddress(std::string_view address)
{
    using Result = Outcome<NanoPublicKey>;
    if (!address.starts_with(kPrefix) || address.size() != kPrefix.size() + kKeyChars + kChecksumChars)
        return Result::failure("Die Nano-Adresse muss mit „nano_“ beginnen und 65 Zeichen lang sein.");
    NanoPublicKey key{};
    std::array<std::uint8_t, 5> sum{};
    const auto body = address.substr(kPrefix.size());
    if (!decode(body.substr(0, kKeyChars), key.data(), key.size()) ||
        !decode(body.substr(kKeyChars), sum.data(), sum.size()))
        return Result::failure("Die Nano-Adresse enthält ungültige Zeichen.");
    if (sum != checksum(key))
        return Result::failure("Die Prüfsumme der Nano-Adresse stimmt nicht – bitte auf Tippfehler prüfen.");
    return Result::success(key);
}

Outcome<NanoRate> parseNanoRate(std::string_view eurPerNano)
{
    const auto bad = Outcome<NanoRate>::failure("Der Nano-Kurs „" + std::string(eurPerNano) +
                                                "“ ist keine positive Dezimalzahl (Euro je Nano, z. B. „0.85“).");
    const auto point = eurPerNano.find('.');
    const std::string_view whole = eurPerNano.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : eurPerNano.substr(point + 1);
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()) || fraction.size() > 12 ||
        whole.size() + fraction.size() > 30)
        return bad;
    NanoRate rate;
    for (const char c : std::string(whole) + std::string(fraction)) {
        if (c < '0' || c > '9')
            return bad;
        rate.mantissa = rate.mantissa * 10 + static_cast<unsigned>(c - '0');
    }
    if (rate.mantissa == 0)
        return bad;
    rate.decimals = static_cast<unsigned>(fraction.size());
    return Outcome<NanoRate>::success(rate);
}

Outcome<NanoRaw> nanoRawForCents(Cents price, const NanoRate& rate)
{
    if (price <= 0 || price > 99'999'999'999)
        return Outcome<NanoRaw>::failure("Der Preis muss zwischen 0.01 und 999999999.99 EUR liegen.");
    if (rate.mantissa == 0 || rate.decimals > 12)
        return Outcome<NanoRaw>::failure("Der Nano-Kurs ist ungültig.");
    // micro-XNO = cents · 10^(decimals + 4) / mantissa; at most 10^27, no overflow.
    const NanoRaw numerator = static_cast<NanoRaw>(price) * pow10(rate.decimals + 4);
    const NanoRaw micro = numerator / rate.mantissa + (numerator % rate.mantissa != 0 ? 1 : 0);
    if (micro > kMaxRaw / kRawPerMicro)
        return Outcome<NanoRaw>::failure("Der Preis ergibt bei diesem Nano-Kurs mehr Nano, als es gibt.");
    return Outcome<NanoRaw>::success(micro * kRawPerMicro);
}

std::string nanoAmountDisplay(NanoRaw raw)
{
    const NanoRaw micro = raw / kRawPerMicro;
    std::string fraction = nanoRawToString(micro % 1'000'000);
    fraction.insert(0, 6 - fraction.size(), '0');
    return nanoRawToString(micro / 1'000'000) + "." + fraction + " XNO";
}

Outcome<NanoPaymentRequest> nanoPaymentRequest(std::string_view address, Cents price, const NanoRate& rate,
                                               std::int64_t orderId)
{
    using Result = Outcome<NanoPaymentRequest>;
    if (const auto key = nanoPublicKeyFromAddress(address); !key)
        return Result::failure(key.error());
    if (orderId <= 0)
        return Result::failure("Die Bestellnummer muss positiv sein.");
    const auto base = nanoRawForCents(price, rate);
    if (!base)
        return Result::failure(base.error());
    const NanoRaw slot = static_cast<NanoRaw>(orderId % kNanoOrderSlots) * kRawPerMicro;
    if (base.value() > kMaxRaw - slot)
        return Result::failure("Der Preis ergibt bei diesem Nano-Kurs mehr Nano, als es gibt.");
    NanoPaymentRequest request;
    request.amountRaw = base.value() + slot;
    request.address = std::string(address);
    request.uri = "nano:" + request.address + "?amount=" + nanoRawToString(request.amountRaw);
    request.amountDisplay = nanoAmountDisplay(request.amountRaw);
    return Result::success(std::move(request));
}

Cents nanoRawToCents(NanoRaw raw, const NanoRate& rate)
{
    if (rate.mantissa == 0 || rate.decimals > 12)
        return 0;
    // cents = micro-XNO · mantissa / 10^(decimals + 4)
    const NanoRaw micro = raw / kRawPerMicro;
    if (micro != 0 && rate.mantissa > kMaxRaw / micro)
        return 0;
    const NanoRaw cents = micro * rate.mantissa / pow10(rate.decimals + 4);
    return cents > static_cast<NanoRaw>(INT64_MAX) ? 0 : static_cast<Cents>(cents);
}

std::vector<NanoPaidOrder> matchNanoPayments(std::span<const NanoBlock> blocks, std::span<const NanoOpenOrder> orders,
                                             const std::set<std::string>& usedBlockHashes, std::int64_t nowSec)
{
    std::multimap<NanoRaw, const NanoOpenOrder*> byAmount;
    for (const auto& order : orders)
        byAmount.emplace(order.amountRaw, &order);

    std::vector<NanoPaidOrder> paid;
    std::set<std::string> used = usedBlockHashes;
    std::set<std::int64_t> done;
    for (const auto& block : blocks) {
        if (block.hash.empty() || !block.isReceive || used.contains(block.hash))
            continue;
        const std::int64_t at = block.timestampSec.value_or(nowSec);
        const NanoOpenOrder* match = nullptr;
        int valid = 0;
        const auto [first, last] = byAmount.equal_range(block.amountRaw);
        for (auto it = first; it != last; ++it)
            if (at >= it->second->validFromSec && at <= it->second->validUntilSec) {
                match = it->second;
                ++valid;
            }
        if (valid != 1 || done.contains(match->id))
            continue;
        used.insert(block.hash);
        done.insert(match->id);
        paid.push_back({match->id, block.hash});
    }
    return paid;
}

} // namespace zelvo::payments
