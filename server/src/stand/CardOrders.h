#pragma once

// Postcard orders and their payments in the stand's database. An order runs
// open (photo chosen) -> ordered (text and address fixed, price named) ->
// paid (evidence of a payment seen) -> sent (the PDF is out to the printer).
// Not thread-safe: callers hold the stand's lock for the Store they pass,
// or use a connection of their own.

#include "stand/Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::cards {

enum class OrderState { open, ordered, paid, sent };
std::string_view stateName(OrderState s);

struct CardOrder {
    int64_t id = 0;
    int64_t photoId = 0;
    std::vector<unsigned char> visitorHash;
    OrderState state = OrderState::open;
    int64_t createdMs = 0;
    std::optional<int64_t> orderedMs, paidMs, sentMs;
    std::string content, fontFamily;
    int fontSize = 0;
    std::string name, street, zip, city;
    int64_t priceCents = 0;
    std::optional<std::string> creditorReference; // the payment reference, set by the payments side
    std::optional<std::string> paidMethod;
    std::optional<std::string> printError;
    int prints = 0;
    bool returned = false; // a bank return of its payment was recorded ("zurückgebucht")
};

struct Payment {
    int64_t id = 0;
    std::optional<int64_t> orderId;
    std::string method; // "giro", "nano", "card", "cash", "test"
    int64_t amountCents = 0;
    std::string reference;  // creditor reference or the like, as the evidence names it
    std::string providerId; // the provider's own id of the payment; a repeat of it is the same payment
    std::string outcome;    // see MarkPaid
    int64_t createdMs = 0;
};

// What one piece of payment evidence did. Everything but `duplicate` is
// recorded in card_payments, so no money is ever lost from view.
enum class MarkPaid {
    paid,         // the order moved ordered -> paid
    alreadyPaid,  // a second (or late) payment of a paid or sent order: recorded only
    short_,       // less than the price: recorded, order unchanged
    late,         // the evidence says it came too late to settle the order: recorded only
    notOrdered,   // the order is still open (no price named yet): recorded only
    unknownOrder, // no such order: kept for the operator
    duplicate,    // the same provider id was recorded before: nothing changes
    returned,     // money of the order went back (a bank return): recorded, the order is flagged
};
std::string_view outcomeName(MarkPaid m);

class CardOrders {
public:
    explicit CardOrders(Store& store) : db_(store.db()) {}
    explicit CardOrders(Database& db) : db_(db) {}

    Database& db() { return db_; }

    int64_t create(int64_t photoId, const TokenHash& visitor, int64_t now);
    std::optional<CardOrder> byId(int64_t id);
    // The visitor's newest order of a photo that is not sent yet (open,
    // ordered or paid), to hand out again when the postcard screen opens a
    // second time.
    std::optional<CardOrder> unsentOrderFor(int64_t photoId, const TokenHash& visitor);
    int64_t ordersOfPhoto(int64_t photoId);
    // open -> ordered; false when the order is no longer open.
    bool place(int64_t id, const CardOrder& fixed, int64_t now);
    void setCreditorReference(int64_t id, const std::string& reference);
    std::optional<int64_t> orderByReference(const std::string& reference);

    // The one way into "paid". Runs its own transaction. `settles` false:
    // the payment is recorded and pays nothing, whatever its amount.
    MarkPaid markPaid(std::optional<int64_t> orderId, const std::string& method, int64_t amountCents,
                      const std::string& reference, const std::string& providerId, int64_t now, bool settles = true);
    // The same without a transaction of its own, for callers that record
    // many pieces of evidence in one (a bank statement).
    MarkPaid markPaidInTransaction(std::optional<int64_t> orderId, const std::string& method, int64_t amountCents,
                                   const std::string& reference, const std::string& providerId, int64_t now,
                                   bool settles);
    // A bank return of money that paid `orderId` (none: no order has the
    // reference, kept for the operator). The order keeps its state; it is
    // shown as "zurückgebucht". Runs inside the caller's transaction.
    MarkPaid recordReturnInTransaction(std::optional<int64_t> orderId, const std::string& method, int64_t amountCents,
                                       const std::string& reference, const std::string& providerId, int64_t now);
    std::vector<Payment> payments(int64_t orderId);
    // Payments that named no order the stand knows, oldest first: money the
    // operator has to sort out by hand.
    std::vector<Payment> unmatchedPayments();
    // One page of them, newest first, with ids below `beforeId` (0: from the
    // newest), and how many there are in all.
    std::vector<Payment> unmatchedPayments(int64_t beforeId, int limit);
    int64_t unmatchedCount();

    std::vector<CardOrder> all(int limit);
    std::vector<int64_t> paidNotSent();
    // Ordered orders placed at or before `placedBy` (the demo's auto-pay).
    std::vector<int64_t> orderedBefore(int64_t placedBy);
    void markSent(int64_t id, int64_t now);
    void setPrintError(int64_t id, const std::string& error);
    void clearPrintError(int64_t id);
    // A paid or sent card back to "paid", for the printer to print once
    // more; false for any other state.
    bool returnToPrint(int64_t id);
    // Retention: orders sent before `sentBefore` and orders never paid
    // created before `createdBefore`. Deletes the rows, returns their ids.
    std::vector<int64_t> purge(int64_t sentBefore, int64_t createdBefore);

private:
    Database& db_;
};

} // namespace zelvo::cards
