#pragma once
// The payment part of the "card_order" answer: what the app shows and never
// builds itself.
#include <nlohmann/json.hpp>

#include "payments/Outcome.h"
#include "payments/service/OrderLedger.h"
#include "payments/service/PaymentSettings.h"

namespace zelvo::payments {

// "epc" (the GiroCode text) when bank transfer is set up, "nano" {"address",
// "uri", "amount_display"} when Nano is; keys of methods not set up are left
// out. A failure (a price the GiroCode cannot carry) names it in German.
Outcome<nlohmann::json> orderPaymentData(const PaymentSettings& settings, const PayableOrder& order);

} // namespace zelvo::payments
