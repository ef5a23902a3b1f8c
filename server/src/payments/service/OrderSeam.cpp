#include "payments/service/OrderSeam.h"

// This build carries no order store yet: nothing is payable. The order store
// replaces this file with its own definitions.
namespace zelvo::payments {

std::unique_ptr<OrderLedger> openOrderLedger(Stand&) { return nullptr; }

FindPayableOrder payableOrderFinder(Stand&)
{
    return [](const Request&) -> std::variant<PayableOrder, Reply> {
        return errorReply(404, "Postkarten sind an diesem Stand nicht verfügbar.");
    };
}

} // namespace zelvo::payments
