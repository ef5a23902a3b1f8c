#include "payments/Money.h"

#include <limits>

namespace zelvo::payments {

std::string formatCents(Cents cents)
{
    // Work in unsigned so that the most negative value has a magnitude too.
    const bool negative = cents < 0;
    const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    std::string text =
        std::to_string(magnitude / 100) + "." + std::to_string(magnitude % 100 / 10) + std::to_string(magnitude % 10);
    return negative ? "-" + text : text;
}

Outcome<Cents> parseCents(std::string_view decimal)
{
    const auto bad = [&] {
        return Outcome<Cents>::failure("Betrag „" + std::string(decimal) + "“ ist kein Centbetrag.");
    };
    const auto point = decimal.find('.');
    const std::string_view whole = decimal.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : decimal.substr(point + 1);
    if (whole.empty() || whole.size() > 15 || fraction.size() > 2 ||
        (point != std::string_view::npos && fraction.empty()))
        return bad();
    Cents value = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return bad();
        value = value * 10 + (c - '0');
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9')
            return bad();
        value = value * 10 + (c - '0');
    }
    return Outcome<Cents>::success(value);
}

} // namespace zelvo::payments
