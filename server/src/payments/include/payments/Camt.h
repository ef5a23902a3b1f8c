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

// A busy account's month runs to 80,000 entries of about a kilobyte each in
// a bank's export; anything past this is not a statement and would only
// cost memory (the parse holds the file and its tree).
inline constexpr std::size_t kCamtMaxBytes = 128u * 1024u * 1024u;

enum class EntryKind {
    Credit,   // money in: may pay an order
    Reversal, // a credit with RvslInd: the bank takes back an earlier debit; pays nothing
    Return,   // a debit naming one of our references: money of a paid order went back
};

struct BankEntry {
    EntryKind kind = EntryKind::Credit;
    Cents amountCents = 0;
    std::string currency;          // "EUR" for everything that can match
    std::string bookingDate;       // "YYYY-MM-DD"
    std::string creditorReference; // the first valid RF reference found, normalised; empty if none
    // Every valid RF reference the remittance text can be read as (one line
    // alone, or the lines a bank wrapped at 35 characters put together
    // again), best first. Matching takes the first that names an order.
    std::vector<std::string> referenceCandidates;
    // What makes the entry unique among real statements, see entryIdentity
    // in Camt.cpp: the bank's own reference where it is a real one, a
    // proprietary transaction id (FI-UMSATZ-ID), else the statement's
    // identity and the entry's position in it.
    std::string entryReference;
    std::string position; // "Auszug 1, Buchung 3" for the operator's report
    // Set when the entry cannot be read (no amount, an amount that is not a
    // whole number of cents): the entry is reported on its own and nothing
    // else of it is used.
    std::string problem;
};

// Booked credits (CdtDbtInd CRDT, status BOOK), reversals among them marked,
// and booked debits that carry an RF reference (returns). Pending entries and
// the stand's own spending are skipped. A file that is not camt.053/054, is
// not well-formed XML or is too large is refused as a whole, with a German
// message; an entry that cannot be read comes back with its `problem` set.
Outcome<std::vector<BankEntry>> parseCamt(std::string_view xml);
Outcome<std::vector<BankEntry>> readCamtFile(const std::filesystem::path& path);

// A bank's amount ("12.5", "2.50000", " 12 "): exact cents or nothing.
Outcome<Cents> parseBankAmount(std::string_view decimal);

struct OpenOrder {
    std::int64_t id = 0;
    std::string creditorReference; // as handed out when the order was placed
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
    Reversal,         // RvslInd: pays nothing
    Returned,         // a debit naming a reference: recorded against that order
    Unreadable,       // see BankEntry::problem
};

struct EntryMatch {
    BankEntry entry;
    EntryVerdict verdict = EntryVerdict::UnknownReference;
    std::optional<std::int64_t> orderId; // set for the verdicts that found an open order
    std::string reference;               // the reference it was matched by (or the first one found)
};

// One result per entry, in order. `importedEntryReferences` holds the entry
// references stored by earlier imports; the caller stores the new ones, so
// that importing the same file again changes nothing.
std::vector<EntryMatch> matchBankEntries(std::span<const BankEntry> entries, std::span<const OpenOrder> openOrders,
                                         const std::set<std::string>& importedEntryReferences);

} // namespace zelvo::payments
