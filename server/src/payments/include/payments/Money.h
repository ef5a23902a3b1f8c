#pragma once
// Amounts are integer euro cents from the price setting to the bank file:
// no binary fraction ever stands between a price and a booking.
#include <cstdint>
#include <string>
#include <string_view>

#include "payments/Outcome.h"

namespace zelvo::payments {

using Cents = std::int64_t;

// "12.50" for 1250, "-0.05" for -5: two decimals, a point, no grouping.
std::string formatCents(Cents cents);

// Reads "12.5", "12.50", "12" (no sign, at most two decimals, no exponent).
Outcome<Cents> parseCents(std::string_view decimal);

} // namespace zelvo::payments
