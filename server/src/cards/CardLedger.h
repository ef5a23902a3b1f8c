#pragma once

// The postcard orders as the payment side sees them: the ledger its workers
// and the camt import pay into, and the hooks that give each order its
// creditor reference and payment data.

#include "cards/CardPayments.h"
#include "stand/Stand.h"

#include <memory>

namespace zelvo::cards {

// readiness() from [payments], onPlaced() sets creditorReferenceForOrder(stand prefix, id),
// describe() adds "epc"/"nano".
std::shared_ptr<CardPayments> makeCardPayments(const Stand& stand);

} // namespace zelvo::cards
