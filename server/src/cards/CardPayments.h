#pragma once

// Where the ways to pay plug into the postcard orders. The orders never
// decide that money arrived: evidence goes through CardOrders::markPaid,
// which is the only way to "paid".

#include "stand/CardOrders.h"

#include <nlohmann/json.hpp>

namespace zelvo::cards {

struct PaymentReadiness {
    bool payReady = false;   // "pay_ready": EPC GiroCode set up
    bool nanoReady = false;  // "nano_ready"
    bool sumupReady = false; // "sumup_ready"
    bool autoCheck = false;  // "auto_check": payments are detected without the operator
};

class CardPayments {
public:
    virtual ~CardPayments() = default;
    virtual PaymentReadiness readiness() const { return {}; }
    // Runs once when an order is placed, in the transaction that places it:
    // may give the order its creditor reference (CardOrders::setCreditorReference).
    virtual void onPlaced(CardOrders&, const CardOrder&) {}
    // Adds the payment data ("epc", "nano") to the answer of card_order.
    virtual void describe(const CardOrder&, nlohmann::json&) const {}
};

} // namespace zelvo::cards
