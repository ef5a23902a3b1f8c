#pragma once
// A bank statement (camt.053/054) turned into payments of postcard orders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "payments/Camt.h"
#include "payments/service/OrderLedger.h"
#include "stand/PaymentJournal.h"

namespace zelvo::payments {

struct ImportedEntry {
    BankEntry entry;
    EntryVerdict verdict = EntryVerdict::UnknownReference;
    std::optional<std::int64_t> orderId; // the order it was matched to
    std::string reference;               // the reference it was matched by
    // What the ledger did with it; none for entries not recorded (imported
    // before, another currency).
    std::optional<PaymentRecorded> recorded;
};

struct CamtImport {
    std::string error; // the file was refused as a whole; nothing changed
    std::vector<ImportedEntry> entries;
};

// Reads the file, matches its credited entries against the ledger's payable
// orders by creditor reference and amount (in cents), records each new entry
// as a payment and remembers its bank reference, so a second import of the
// same file changes nothing. Entries in another currency are reported, not
// recorded.
CamtImport importCamtStatement(const std::filesystem::path& file, PaymentJournal& journal, OrderLedger& ledger,
                               std::int64_t nowMs);

} // namespace zelvo::payments
