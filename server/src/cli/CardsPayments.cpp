#include "cli/CardsPayments.h"
#include "cli/TerminalText.h"

#include <iostream>

#include "payments/service/BankImport.h"
#include "payments/service/OrderSeam.h"
#include "stand/Stand.h"

namespace zelvo {
namespace {

using payments::EntryVerdict;
using payments::PaymentRecorded;

// A statement's fields go to the operator's terminal.
std::string printable(const std::string& s) { return terminalSafe(s); }

const char* why(const payments::ImportedEntry& e)
{
    switch (e.verdict) {
    case EntryVerdict::Underpaid:
        return "less than the price, recorded with the order";
    case EntryVerdict::Overpaid:
        return "more than the price"; // only reached when the order was paid before
    case EntryVerdict::OrderAlreadyPaid:
        return "the order was already paid, recorded as a second payment";
    case EntryVerdict::WrongCurrency:
        return "not in EUR, not recorded";
    case EntryVerdict::AlreadyImported:
        return "imported before, unchanged";
    case EntryVerdict::Reversal:
        return "a reversal by the bank, pays nothing";
    case EntryVerdict::Returned:
        return e.recorded == PaymentRecorded::Returned ? "returned: recorded against the order (zurückgebucht)"
                                                       : "a return naming no known order, kept for the operator";
    case EntryVerdict::Unreadable:
        return "cannot be read, not imported";
    case EntryVerdict::UnknownReference:
    case EntryVerdict::Paid:
        break;
    }
    if (e.recorded == PaymentRecorded::RecordedOnly)
        return "the order is not open (paid before?), recorded as a second payment";
    return e.entry.creditorReference.empty() ? "no creditor reference, kept for the operator"
                                             : "no order has this reference, kept for the operator";
}

} // namespace

int importCamtCommand(const std::string& file, payments::PaymentJournal& journal, payments::OrderLedger& ledger,
                      int64_t nowMs, std::ostream& out, std::ostream& err)
{
    const auto result = payments::importCamtStatement(file, journal, ledger, nowMs);
    if (!result.error.empty()) {
        err << "zelvo-server: " << printable(result.error) << "\n";
        return 1;
    }
    int paid = 0;
    for (const auto& e : result.entries) {
        const std::string money = payments::formatCents(e.entry.amountCents) + " " + printable(e.entry.currency);
        const std::string ref = e.reference.empty() ? "-" : e.reference;
        if (e.verdict == EntryVerdict::Unreadable) {
            out << "unreadable: " << printable(e.entry.position) << ": " << printable(e.entry.problem) << "\n";
            continue;
        }
        if (e.recorded == PaymentRecorded::MarkedPaid) {
            ++paid;
            out << "paid:      order " << e.orderId.value_or(0) << "  " << ref << "  " << money
                << (e.verdict == EntryVerdict::Overpaid ? "  (more than the price, recorded as paid)" : "") << "\n";
        } else {
            out << "not paid:  " << ref << "  " << money << "  " << printable(e.entry.bookingDate) << "  " << why(e)
                << "\n";
        }
    }
    out << result.entries.size() << " entries, " << paid << " orders marked paid\n";
    return 0;
}

int importCamtCommand(Stand& stand, const std::string& file)
{
    auto ledger = payments::openOrderLedger(stand);
    if (!ledger) {
        std::cerr << "zelvo-server: this zelvo-server has no postcard orders to match a statement against\n";
        return 1;
    }
    payments::PaymentJournal journal(stand);
    return importCamtCommand(file, journal, *ledger, stand.nowMs(), std::cout, std::cerr);
}

} // namespace zelvo
