#pragma once
// Bank statements (ISO 20022 camt.053 end-of-day, camt.054 notification) as
// the stand's bank exports them, read into the credited entries that may pay
// a postcard; and the matching of those entries against open orders.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payments/Money.h"
#include "payments/Outcome.h"

namespace zelvo::payments {

// A statement of a small stand is a few hundred kilobytes; anything past this
// is not one and would only cost memory.
inline constexpr std::size_t kCamtMaxBytes = 20u * 1024u * 1024u;

struct BankEntry {
    Cents amountCents = 0;
    std::string currency;          // "EUR" for everything that can match
    std::string bookingDate;       // "YYYY-MM-DD"
    std::string creditorReference; // normalised RF reference, empty if none
    // The bank's own reference of the entry (AcctSvcrRef, else NtryRef); for a
    // batch booking with several transactions, "<ref>#<n>" per transaction.
    // Empty when the bank gave none.
    std::string entryReference;
};

// Only booked credit entries (CdtDbtInd CRDT, status BOOK); debits and
// pending entries are skipped. A file that is not camt.053/054, is not
// well-formed XML, or holds an amount that is not a cent amount is refused
// as a whole, with a German message.
Outcome<std::vector<BankEntry>> parseCamt(std::string_view xml);
Outcome<std::vector<BankEntry>> readCamtFile(const std::filesystem::path& path);

struct OpenOrder {
    std::int64_t id = 0;
    std::string creditorReference; // as handed out, e.g. creditorReferenceForOrder(id)
    Cents amountCents = 0;
};

enum class EntryVerdict {
    Paid,             // reference and amount match: the order is paid
    Underpaid,        // reference matches, amount is less than the price
    Overpaid,         // reference matches, amount is more than the price
    OrderAlreadyPaid, // a second entry for an order an earlier entry paid
    UnknownReference, // no open order has the reference (or it has none)
    WrongCurrency,    // not in EUR
    AlreadyImported,  // entry reference seen before (earlier import or earlier in this file)
};

struct EntryMatch {
    BankEntry entry;
    EntryVerdict verdict = EntryVerdict::UnknownReference;
    std::optional<std::int64_t> orderId; // set for the verdicts that found an order
};

// One result per entry, in order. `importedEntryReferences` holds the entry
// references stored by earlier imports; the caller stores the new ones, so
// that importing the same file again changes nothing.
std::vector<EntryMatch> matchBankEntries(std::span<const BankEntry> entries, std::span<const OpenOrder> openOrders,
                                         const std::set<std::string>& importedEntryReferences);

} // namespace zelvo::payments
