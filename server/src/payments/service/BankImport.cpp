#include "payments/service/BankImport.h"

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
    const std::vector<BankEntry> entries = std::move(parsed).value();
    std::vector<OpenOrder> open;
    for (const auto& order : ledger.payableOrders())
        open.push_back({order.id, order.reference, order.amountCents});
    const auto matches = matchBankEntries(entries, open, journal.remembered("camt"));

    // Everything money-like is recorded: payments that settle, ones that do
    // not (short, for an order paid before, for no order at all) and returns.
    // A reversal and an entry in another currency are only reported; an
    // unreadable entry is not remembered, so it shows again next time.
    std::vector<Payment> batch;
    std::vector<std::size_t> batchIndex;
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto& match = matches[i];
        switch (match.verdict) {
        case EntryVerdict::AlreadyImported:
        case EntryVerdict::Unreadable:
        case EntryVerdict::WrongCurrency:
            continue;
        case EntryVerdict::Reversal:
            seen.push_back(match.entry.entryReference);
            continue;
        default:
            break;
        }
        Payment p{"giro", match.entry.amountCents, match.reference, match.entry.entryReference, nowMs, false};
        p.settles = match.verdict == EntryVerdict::Paid || match.verdict == EntryVerdict::Overpaid;
        p.isReturn = match.verdict == EntryVerdict::Returned;
        batch.push_back(std::move(p));
        batchIndex.push_back(i);
        seen.push_back(match.entry.entryReference);
    }
    // Recorded before remembered: a crash between the two leaves the entries
    // to be found again by their provider id, never lost.
    const auto recorded = ledger.recordPayments(batch);
    journal.rememberAll("camt", seen);

    out.entries.reserve(matches.size());
    for (const auto& match : matches)
        out.entries.push_back({match.entry, match.verdict, match.orderId, match.reference, std::nullopt});
    for (std::size_t k = 0; k < batchIndex.size(); ++k)
        out.entries[batchIndex[k]].recorded = recorded[k];
    return out;
}

} // namespace zelvo::payments
