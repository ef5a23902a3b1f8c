#include "cards/CardLedger.h"
#include "log/Log.h"

#include "area/Replies.h"
#include "stand/CardOrders.h"
#include "payments/CreditorReference.h"
#include "payments/service/OrderSeam.h"
#include "payments/service/PaymentData.h"
#include "stand/PaymentJournal.h"
#include "stand/Crypto.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace zelvo::cards {
namespace {

payments::PayableOrder payable(const CardOrder& o)
{
    return {o.id, o.creditorReference.value_or(""), o.priceCents, o.orderedMs.value_or(o.createdMs)};
}

class StandCardPayments final : public CardPayments {
public:
    explicit StandCardPayments(const payments::PaymentSettings& settings) : settings_(settings) {}

    PaymentReadiness readiness() const override
    {
        // Without a provider nothing is detected on its own; a bank transfer
        // waits for the operator's statement import.
        const bool detected = !settings_.testMode && (settings_.nanoReady() || settings_.sumupReady());
        return {settings_.payReady(), settings_.nanoReady(), settings_.sumupReady(), detected};
    }

    void onPlaced(CardOrders& orders, const CardOrder& order) override
    {
        orders.setCreditorReference(
            order.id, payments::creditorReferenceForOrder(payments::standReferencePrefix(orders.db()), order.id));
    }

    void describe(const CardOrder& order, nlohmann::json& answer) const override
    {
        if (!order.creditorReference)
            return;
        const auto data = payments::orderPaymentData(settings_, payable(order));
        if (!data.ok()) {
            // The order stands; the visitor is shown the methods that work.
            log::error(
                log::Category::Payments,
                log::format("order %lld: no payment data: %s", static_cast<long long>(order.id), data.error().c_str()));
            return;
        }
        for (const auto& [key, value] : data.value().items())
            answer[key] = value;
    }

private:
    payments::PaymentSettings settings_;
};

payments::PaymentRecorded recorded(MarkPaid m)
{
    switch (m) {
    case MarkPaid::paid:
        return payments::PaymentRecorded::MarkedPaid;
    case MarkPaid::unknownOrder:
        return payments::PaymentRecorded::UnknownReference;
    case MarkPaid::returned:
        return payments::PaymentRecorded::Returned;
    case MarkPaid::duplicate:
        return payments::PaymentRecorded::Duplicate;
    default:
        return payments::PaymentRecorded::RecordedOnly;
    }
}

class CardOrderLedger final : public payments::OrderLedger {
public:
    explicit CardOrderLedger(Stand& stand) : stand_(stand) {}

    std::vector<payments::PayableOrder> payableOrders() override
    {
        std::vector<payments::PayableOrder> out;
        std::shared_lock lock(stand_.lock());
        CardOrders orders(stand_.reader());
        for (const int64_t id : orders.orderedBefore(INT64_MAX))
            if (const auto o = orders.byId(id); o && o->creditorReference)
                out.push_back(payable(*o));
        return out;
    }

    payments::PaymentRecorded recordPayment(const payments::Payment& p) override
    {
        return recordPayments(std::span<const payments::Payment>(&p, 1)).front();
    }

    std::vector<payments::PaymentRecorded> recordPayments(std::span<const payments::Payment> all) override
    {
        std::vector<payments::PaymentRecorded> out;
        out.reserve(all.size());
        std::lock_guard lock(stand_.lock());
        CardOrders orders(stand_.writer());
        Transaction t(stand_.writer().db());
        const int64_t now = stand_.nowMs();
        for (const auto& p : all) {
            const auto order = p.reference.empty() ? std::nullopt : orders.orderByReference(p.reference);
            const MarkPaid m = p.isReturn
                ? orders.recordReturnInTransaction(order, p.method, p.amountCents, p.reference, p.providerId, now)
                : orders.markPaidInTransaction(order, p.method, p.amountCents, p.reference, p.providerId, now,
                                               p.settles);
            out.push_back(recorded(m));
        }
        t.commit();
        return out;
    }

private:
    Stand& stand_;
};

} // namespace

std::shared_ptr<CardPayments> makeCardPayments(const Stand& stand)
{
    return std::make_shared<StandCardPayments>(payments::loadPaymentSettings(stand.config()));
}

} // namespace zelvo::cards

namespace zelvo::cards {

std::variant<CardOrder, Reply> visitorsOrder(Stand& stand, const Request& r)
{
    const auto id = idField(r, "order_id");
    if (id.error)
        return *id.error;
    const std::string* visitor = r.field("visitor_token");
    if (!visitor)
        return missing("visitor_token");
    std::optional<CardOrder> order;
    {
        std::shared_lock lock(stand.lock());
        order = CardOrders(stand.reader()).byId(id.id);
    }
    if (!order || !hashesEqual(hashToken(*visitor), order->visitorHash.data(), order->visitorHash.size()))
        return fail(404, "Bestellung nicht gefunden.");
    return std::move(*order);
}

} // namespace zelvo::cards

namespace zelvo::payments {

std::unique_ptr<OrderLedger> openOrderLedger(Stand& stand)
{
    if (!stand.config().cards.enabled)
        return nullptr;
    return std::make_unique<cards::CardOrderLedger>(stand);
}

FindPayableOrder payableOrderFinder(Stand& stand)
{
    return [&stand](const Request& r) -> std::variant<PayableOrder, Reply> {
        auto found = cards::visitorsOrder(stand, r);
        if (auto* reply = std::get_if<Reply>(&found))
            return std::move(*reply);
        const auto* order = &std::get<cards::CardOrder>(found);
        if (order->state == cards::OrderState::open)
            return fail(409, "Diese Karte ist noch nicht bestellt.");
        if (order->state != cards::OrderState::ordered || !order->creditorReference)
            return fail(409, "Diese Karte ist schon bezahlt.");
        return cards::payable(*order);
    };
}

} // namespace zelvo::payments
