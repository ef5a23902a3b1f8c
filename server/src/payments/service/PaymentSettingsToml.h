#pragma once
// Reading [payments] from the parsed zelvo.toml; loadPaymentSettings and the tests call it.
#include <toml++/toml.h>

#include "payments/service/PaymentSettings.h"

namespace zelvo::payments {

// Reads the file's "payments" table (absent: no payment methods).
// Throws std::runtime_error with a German message for an unknown key, a
// missing or malformed value, a bad IBAN/BIC or Nano address, a key file
// others may read, or a provider URL that is not one.
PaymentSettings parsePaymentSettings(const toml::table& file);

} // namespace zelvo::payments
