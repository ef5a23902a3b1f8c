#include "payments/service/BankImport.h"

#include <map>

namespace zelvo::payments {

CamtImport importCamtStatement(const std::filesystem::path& file, PaymentJournal& journal, OrderLedger& ledger,
                               std::int64_t nowMs)
{
    CamtImport out;
    auto parsed = readCamtFile(file);
    if (!parsed) {
        out.error = parsed.error();
        return out;
    }
    std::vector<BankEntry> entries = std::move(parsed).value();
    // An entry the bank gave no reference of its own still has to be
    // recognised on the next import: it is named by what it says and by how
    // many equal ones came before it in the file.
    std::map<std::string, int> seen;
    for (auto& e : entries) {
        if (!e.entryReference.empty())
            continue;
        std::string key = "~" + e.bookingDate + "|" + std::to_string(e.amountCents) + "|" + e.currency + "|" +
                          e.creditorReference;
        e.entryReference = key + "#" + std::to_string(++seen[key]);
    }
    std::vector<OpenOrder> open;
    for (const auto& order : ledger.payableOrders())
        open.push_back({order.id, order.reference, order.amountCents});
    const auto matches = matchBankEntries(entries, open, journal.remembered("camt"));
    for (const auto& match : matches) {
        ImportedEntry item{match.entry, match.verdict, match.orderId, std::nullopt};
        if (match.verdict != EntryVerdict::AlreadyImported && match.verdict != EntryVerdict::WrongCurrency) {
            const bool settles = match.verdict == EntryVerdict::Paid || match.verdict == EntryVerdict::Overpaid;
            // Recorded before remembered: a crash between the two records the
            // entry twice on the next import, never loses it.
            item.recorded = ledger.recordPayment({"giro", match.entry.amountCents, match.entry.creditorReference,
                                                        match.entry.entryReference, nowMs, settles});
            journal.remember("camt", match.entry.entryReference);
        }
        out.entries.push_back(std::move(item));
    }
    return out;
}

} // namespace zelvo::payments
