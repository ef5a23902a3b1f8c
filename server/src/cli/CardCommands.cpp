#include "cli/CardCommands.h"
#include "log/Log.h"
#include "cli/TerminalText.h"

#include "CardLayout.h"
#include "stand/CardOrders.h"
#include "cards/CardPrinter.h"
#include "stand/CardPrints.h"
#include "cards/Cards.h"
#include "payments/Money.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zelvo {
namespace {

std::string when(int64_t ms)
{
    const std::time_t t = std::time_t(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Visitor-typed text and a statement's fields go to the operator's terminal.
std::string printable(const std::string& s) { return terminalSafe(s); }

// A return is kept as a negative amount: "-2.50 EUR".
std::string euroText(int64_t cents) { return payments::formatCents(cents) + " EUR"; }

std::string whenOpt(const std::optional<int64_t>& ms) { return ms ? when(*ms) : "-"; }

} // namespace

int cardsCommand(Stand& stand, const std::string& what, int64_t id)
{
    std::optional<cards::CardOrder> order;
    if (what == "list") {
        std::vector<cards::CardOrder> all;
        std::vector<cards::Payment> unmatched;
        {
            std::lock_guard lock(stand.lock());
            cards::CardOrders orders(stand.writer());
            all = orders.all(1000);
            unmatched = orders.unmatchedPayments();
        }
        std::printf("%-6s %-8s %-17s %-17s %-12s %s\n", "ID", "STATE", "CREATED", "SENT", "PRICE", "PRINT");
        for (const auto& o : all)
            std::printf("%-6lld %-8s %-17s %-17s %-12s %s%s\n", static_cast<long long>(o.id),
                        std::string(cards::stateName(o.state)).c_str(), when(o.createdMs).c_str(),
                        whenOpt(o.sentMs).c_str(), o.orderedMs ? euroText(o.priceCents).c_str() : "-",
                        o.printError ? ("failed: " + printable(*o.printError)).c_str()
                                     : (o.prints ? std::to_string(o.prints) + "x" : std::string("-")).c_str(),
                        o.returned ? "  zurückgebucht" : "");
        if (!unmatched.empty())
            std::printf("\npayments for no known order:\n");
        for (const auto& p : unmatched)
            std::printf("  #%lld %s %s %s ref %s id %s\n", static_cast<long long>(p.id), when(p.createdMs).c_str(),
                        printable(p.method).c_str(), euroText(p.amountCents).c_str(),
                        printable(p.reference.empty() ? "-" : p.reference).c_str(),
                        printable(p.providerId.empty() ? "-" : p.providerId).c_str());
        return 0;
    }
    std::vector<cards::Payment> payments;
    {
        std::lock_guard lock(stand.lock());
        cards::CardOrders orders(stand.writer());
        order = orders.byId(id);
        if (order)
            payments = orders.payments(id);
    }
    if (!order) {
        log::say(log::format("no card order %lld", static_cast<long long>(id)));
        return 1;
    }
    if (what == "show") {
        std::printf("order %lld: %s\n  photo: %lld\n  created: %s\n  ordered: %s\n  paid: %s%s\n  sent: %s\n",
                    static_cast<long long>(order->id), std::string(cards::stateName(order->state)).c_str(),
                    static_cast<long long>(order->photoId), when(order->createdMs).c_str(),
                    whenOpt(order->orderedMs).c_str(), whenOpt(order->paidMs).c_str(),
                    order->paidMethod ? (" (" + printable(*order->paidMethod) + ")").c_str() : "",
                    whenOpt(order->sentMs).c_str());
        if (order->returned)
            std::printf("  zurückgebucht: the bank returned a payment of this order (see payments)\n");
        if (order->orderedMs) {
            std::printf("  price: %s\n  reference: %s\n  font: %s %d pt\n  to: %s, %s, %s %s\n  text:\n",
                        euroText(order->priceCents).c_str(), printable(order->creditorReference.value_or("-")).c_str(),
                        printable(order->fontFamily).c_str(), order->fontSize, printable(order->name).c_str(),
                        printable(order->street).c_str(), printable(order->zip).c_str(),
                        printable(order->city).c_str());
            std::string line;
            for (char c : order->content + "\n") {
                if (c == '\n') {
                    std::printf("    %s\n", printable(line).c_str());
                    line.clear();
                } else {
                    line += c;
                }
            }
        }
        const bool printer = !stand.config().cards.printer.empty();
        if (printer) {
            std::optional<std::string> state;
            CardPrint job;
            {
                std::lock_guard lock(stand.lock());
                state = cards::printerState(stand.writer());
                job = CardPrints(stand.writer().db()).of(order->id);
            }
            std::printf("  printer: %s\n", printable(state.value_or("not asked yet")).c_str());
            if (job.attempt > 0)
                std::printf("  print job: %s (attempt %d)\n", job.jobId ? std::to_string(*job.jobId).c_str() : "-",
                            job.attempt);
        }
        if (order->printError)
            std::printf(printer && order->state == cards::OrderState::paid ? "  print: %s\n" : "  print failed: %s\n",
                        printable(*order->printError).c_str());
        if (order->state == cards::OrderState::sent)
            std::printf("  pdf: %s\n", cards::cardPdfPath(stand, order->id).c_str());
        std::printf("  payments: %zu\n", payments.size());
        for (const auto& p : payments)
            std::printf("    #%lld %s %s %s ref %s id %s: %s\n", static_cast<long long>(p.id),
                        when(p.createdMs).c_str(), printable(p.method).c_str(), euroText(p.amountCents).c_str(),
                        printable(p.reference.empty() ? "-" : p.reference).c_str(),
                        printable(p.providerId.empty() ? "-" : p.providerId).c_str(), p.outcome.c_str());
        return 0;
    }
    if (what == "paid") {
        // Cash at the stand, or the operator's word in test mode.
        cards::MarkPaid outcome;
        {
            std::lock_guard lock(stand.lock());
            outcome = cards::CardOrders(stand.writer())
                          .markPaid(id, stand.config().cards.testMode ? "test" : "cash", order->priceCents,
                                    order->creditorReference.value_or(""), "", stand.nowMs());
        }
        switch (outcome) {
        case cards::MarkPaid::paid:
            std::printf("order %lld paid; the card is printed next\n", static_cast<long long>(id));
            return 0;
        case cards::MarkPaid::alreadyPaid:
            log::say(log::format("order %lld was paid before; this payment is recorded as a second one",
                                 static_cast<long long>(id)));
            return 1;
        default:
            log::say(log::format("order %lld is not ordered yet (%s); payment recorded, order unchanged",
                                 static_cast<long long>(id), std::string(cards::outcomeName(outcome)).c_str()));
            return 1;
        }
    }
    // reprint
    if (order->state != cards::OrderState::paid && order->state != cards::OrderState::sent) {
        log::say(log::format("order %lld is %s: only paid orders are printed", static_cast<long long>(id),
                             std::string(cards::stateName(order->state)).c_str()));
        return 1;
    }
    if (const auto error = cards::reprintCard(stand, *order)) {
        log::say(log::format("order %lld not printed: %s", static_cast<long long>(id), printable(*error).c_str()));
        return 1;
    }
    if (!stand.config().cards.printer.empty())
        std::printf("order %lld queued for the printer again\n", static_cast<long long>(id));
    else
        std::printf("order %lld printed again: %s\n", static_cast<long long>(id),
                    cards::cardPdfPath(stand, id).c_str());
    return 0;
}

} // namespace zelvo
