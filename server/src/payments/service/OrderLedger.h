#pragma once
// What the payment workers need of the postcard orders, and all they may do
// to them. The order store implements it; the workers never touch orders in
// any other way.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "payments/Money.h"

namespace zelvo::payments {

// An order in state "ordered": its price is owed and not yet paid.
struct PayableOrder {
    std::int64_t id = 0;
    std::string reference; // its creditor reference, creditorReferenceForOrder(id)
    Cents amountCents = 0; // the price the order answer named
    std::int64_t orderedAtMs = 0;
};

// One piece of evidence that money arrived.
struct Payment {
    std::string method;     // "giro", "nano", "card" (and "cash" for `cards paid`)
    Cents amountCents = 0;  // what arrived, in cents (Nano: the order's price it paid exactly)
    std::string reference;  // the order's creditor reference; empty when none was given
    std::string providerId; // bank entry reference, Nano block hash, checkout id
    std::int64_t atMs = 0;
    // True when this payment alone settles the order: right amount (or more),
    // in time. False ones are recorded and pay nothing (underpaid, late).
    bool settles = false;
    // A bank return: the money went back to the payer. Recorded against the
    // order of `reference`; pays and unpays nothing.
    bool isReturn = false;
};

enum class PaymentRecorded {
    MarkedPaid,       // the order was "ordered" and is "paid" now
    RecordedOnly,     // kept with its order: already paid, or does not settle it
    UnknownReference, // no order has the reference; kept for the operator
    Returned,         // a return recorded against its order
    Duplicate,        // this provider id was recorded before: nothing changed
};

// Called from worker threads and the command line, never with the stand's
// lock held (an implementation takes it itself).
class OrderLedger {
public:
    virtual ~OrderLedger() = default;
    // Every order in state "ordered", oldest first.
    virtual std::vector<PayableOrder> payableOrders() = 0;
    // Always records the payment (method, amount, reference, provider id,
    // time), and moves the order with that reference from "ordered" to
    // "paid" when `settles` is true, at most once in its life.
    virtual PaymentRecorded recordPayment(const Payment& payment) = 0;
    // Many at once, in order, as if one by one; an implementation with a
    // database does it in one transaction (a statement of 80,000 entries).
    virtual std::vector<PaymentRecorded> recordPayments(std::span<const Payment> payments)
    {
        std::vector<PaymentRecorded> out;
        out.reserve(payments.size());
        for (const auto& p : payments)
            out.push_back(recordPayment(p));
        return out;
    }
};

} // namespace zelvo::payments
