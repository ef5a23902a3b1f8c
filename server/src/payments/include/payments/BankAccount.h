#pragma once
// The stand's own bank account, checked once at start-up so that a typo in the
// configuration stops the server instead of printing GiroCodes nobody can pay.
#include <string>
#include <string_view>

#include "payments/Outcome.h"

namespace zelvo::payments {

// Spaces are allowed (the printed form), letters in either case; the value is
// the electronic form: upper case, no spaces.
Outcome<std::string> checkIban(std::string_view input);

// ISO 9362: 4 letters bank, 2 letters country, 2 letters/digits location,
// optionally 3 letters/digits branch. Same normalisation as the IBAN.
Outcome<std::string> checkBic(std::string_view input);

} // namespace zelvo::payments
