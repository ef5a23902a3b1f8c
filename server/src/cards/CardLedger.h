#pragma once

// The postcard orders as the payment side sees them: the ledger its workers
// and the camt import pay into, and the hooks that give each order its
// creditor reference and payment data.

#include "cards/CardPayments.h"
#include "http/Message.h"
#include "stand/CardOrders.h"
#include "stand/Stand.h"

#include <memory>
#include <variant>

namespace zelvo::cards {

// readiness() from [payments], onPlaced() sets creditorReferenceForOrder(stand prefix, id),
// describe() adds "epc"/"nano".
std::shared_ptr<CardPayments> makeCardPayments(const Stand& stand);

// The order a visitor's request names ("order_id"), if its "visitor_token"
// is the one that opened it; otherwise the reply: a missing field, or 404
// for someone else's order exactly as for a missing one, so order ids
// cannot be probed for which exist.
std::variant<CardOrder, Reply> visitorsOrder(Stand& stand, const Request& r);

} // namespace zelvo::cards
