#pragma once
// Where payments meet the postcard orders. The order store provides both.
#include <memory>

#include "payments/service/OrderLedger.h"
#include "payments/service/Workers.h"

namespace zelvo {
class Stand;
}

namespace zelvo::payments {

// The order store's ledger for this stand; null when this build has no
// postcard orders (then nothing is payable and no worker starts).
std::unique_ptr<OrderLedger> openOrderLedger(Stand& stand);

// card_pay_sumup's look-up: the order of "order_id" if "visitor_token" made
// it and it is "ordered", else the refusal to answer.
FindPayableOrder payableOrderFinder(Stand& stand);

} // namespace zelvo::payments
