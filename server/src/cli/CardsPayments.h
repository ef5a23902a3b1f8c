#pragma once
// `zelvo-server cards import-camt FILE`: a bank statement's transfers
// become payments of postcard orders.
#include <cstdint>
#include <ostream>
#include <string>

#include "payments/service/OrderLedger.h"
#include "stand/PaymentJournal.h"

namespace zelvo {

class Stand;

// Prints every entry: what it paid (order id and reference) or why it paid
// nothing. 0 when the file was read (also when nothing matched), 1 when it
// was refused as a whole (then nothing changed).
int importCamtCommand(const std::string& file, payments::PaymentJournal& journal, payments::OrderLedger& ledger,
                      int64_t nowMs, std::ostream& out, std::ostream& err);

// The same for the stand's data folder, with the order store's ledger.
int importCamtCommand(Stand& stand, const std::string& file);

} // namespace zelvo
