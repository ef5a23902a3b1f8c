#pragma once
// The order side's contract in a few lines, for the workers' tests.
#include <mutex>
#include <vector>

#include "payments/CreditorReference.h"
#include "payments/service/OrderLedger.h"
#include "stand/Clock.h"

namespace zelvo::payments::test {

struct LedgerOrder {
    PayableOrder order;
    bool paid = false;
};

class MemoryLedger final : public OrderLedger {
public:
    void add(std::int64_t id, Cents amount, std::int64_t orderedAtMs, const std::string& standPrefix = "")
    {
        std::lock_guard lock(mutex_);
        orders_.push_back({{id, creditorReferenceForOrder(standPrefix, id), amount, orderedAtMs}, false});
    }
    std::vector<PayableOrder> payableOrders() override
    {
        std::lock_guard lock(mutex_);
        std::vector<PayableOrder> out;
        for (const auto& o : orders_)
            if (!o.paid)
                out.push_back(o.order);
        return out;
    }
    PaymentRecorded recordPayment(const Payment& payment) override
    {
        std::lock_guard lock(mutex_);
        // As the order store: a provider id recorded before for the method changes nothing.
        for (const auto& p : payments_)
            if (!payment.providerId.empty() && p.method == payment.method && p.providerId == payment.providerId)
                return PaymentRecorded::Duplicate;
        payments_.push_back(payment);
        const std::string ref = normaliseCreditorReference(payment.reference);
        for (auto& o : orders_) {
            if (ref.empty() || o.order.reference != ref)
                continue;
            if (payment.isReturn)
                return PaymentRecorded::Returned;
            if (payment.settles && !o.paid) {
                o.paid = true;
                return PaymentRecorded::MarkedPaid;
            }
            return PaymentRecorded::RecordedOnly;
        }
        return PaymentRecorded::UnknownReference;
    }
    bool paid(std::int64_t id)
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : orders_)
            if (o.order.id == id)
                return o.paid;
        return false;
    }
    std::vector<Payment> payments()
    {
        std::lock_guard lock(mutex_);
        return payments_;
    }

private:
    std::mutex mutex_;
    std::vector<LedgerOrder> orders_;
    std::vector<Payment> payments_;
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t ms) : ms_(ms) {}
    std::int64_t nowMs() override { return ms_.load(); }
    void advance(std::int64_t ms) { ms_ += ms; }

private:
    std::atomic<std::int64_t> ms_;
};

} // namespace zelvo::payments::test
