#include "stand/CardOrders.h"

#include <stdexcept>

namespace zelvo::cards {
namespace {

constexpr const char* kColumns =
    "id, photo_id, visitor_hash, state, created_ms, ordered_ms, paid_ms, sent_ms, content, font_family, font_size, "
    "name, street, zip, city, price_cents, creditor_reference, paid_method, print_error, prints, "
    "EXISTS (SELECT 1 FROM card_payments p WHERE p.order_id = card_orders.id AND p.outcome = 'returned')";

OrderState stateFrom(const std::string& s)
{
    if (s == "open")
        return OrderState::open;
    if (s == "ordered")
        return OrderState::ordered;
    if (s == "paid")
        return OrderState::paid;
    if (s == "sent")
        return OrderState::sent;
    throw std::runtime_error("card order with unknown state");
}

std::optional<std::string> optText(const Query& q, int col)
{
    if (q.isNull(col))
        return std::nullopt;
    return q.text(col);
}

CardOrder readOrder(const Query& q)
{
    CardOrder o;
    o.id = q.i64(0);
    o.photoId = q.i64(1);
    std::size_t len = 0;
    const unsigned char* b = q.blob(2, len);
    o.visitorHash.assign(b, b + len);
    o.state = stateFrom(q.text(3));
    o.createdMs = q.i64(4);
    o.orderedMs = q.optI64(5);
    o.paidMs = q.optI64(6);
    o.sentMs = q.optI64(7);
    o.content = q.text(8);
    o.fontFamily = q.text(9);
    o.fontSize = int(q.optI64(10).value_or(0));
    o.name = q.text(11);
    o.street = q.text(12);
    o.zip = q.text(13);
    o.city = q.text(14);
    o.priceCents = q.optI64(15).value_or(0);
    o.creditorReference = optText(q, 16);
    o.paidMethod = optText(q, 17);
    o.printError = optText(q, 18);
    o.prints = int(q.i64(19));
    o.returned = q.i64(20) != 0;
    return o;
}

std::vector<int64_t> ids(Query q)
{
    std::vector<int64_t> out;
    while (q.next())
        out.push_back(q.i64(0));
    return out;
}

} // namespace

std::string_view stateName(OrderState s)
{
    switch (s) {
    case OrderState::open:
        return "open";
    case OrderState::ordered:
        return "ordered";
    case OrderState::paid:
        return "paid";
    case OrderState::sent:
        return "sent";
    }
    return "open";
}

std::string_view outcomeName(MarkPaid m)
{
    switch (m) {
    case MarkPaid::paid:
        return "paid";
    case MarkPaid::alreadyPaid:
        return "already_paid";
    case MarkPaid::short_:
        return "short";
    case MarkPaid::late:
        return "late";
    case MarkPaid::notOrdered:
        return "not_ordered";
    case MarkPaid::unknownOrder:
        return "unknown_order";
    case MarkPaid::duplicate:
        return "duplicate";
    case MarkPaid::returned:
        return "returned";
    }
    return "unknown_order";
}

int64_t CardOrders::create(int64_t photoId, const TokenHash& visitor, int64_t now)
{
    db_.query("INSERT INTO card_orders (photo_id, visitor_hash, state, created_ms) VALUES (?, ?, 'open', ?)", photoId,
              visitor, now)
        .run();
    return db_.lastInsertId();
}

std::optional<CardOrder> CardOrders::byId(int64_t id)
{
    auto q = db_.query(std::string("SELECT ") + kColumns + " FROM card_orders WHERE id = ?", id);
    if (!q.next())
        return std::nullopt;
    return readOrder(q);
}

std::optional<CardOrder> CardOrders::unsentOrderFor(int64_t photoId, const TokenHash& visitor)
{
    auto q = db_.query("SELECT id FROM card_orders WHERE photo_id = ? AND visitor_hash = ? AND state <> 'sent' "
                       "ORDER BY id DESC LIMIT 1",
                       photoId, visitor);
    if (!q.next())
        return std::nullopt;
    return byId(q.i64(0));
}

int64_t CardOrders::ordersOfPhoto(int64_t photoId)
{
    auto q = db_.query("SELECT COUNT(*) FROM card_orders WHERE photo_id = ?", photoId);
    q.next();
    return q.i64(0);
}

bool CardOrders::place(int64_t id, const CardOrder& f, int64_t now)
{
    db_.query("UPDATE card_orders SET state = 'ordered', ordered_ms = ?, content = ?, font_family = ?, font_size = ?, "
              "name = ?, street = ?, zip = ?, city = ?, price_cents = ? WHERE id = ? AND state = 'open'",
              now, f.content, f.fontFamily, f.fontSize, f.name, f.street, f.zip, f.city, f.priceCents, id)
        .run();
    return db_.changes() == 1;
}

void CardOrders::setCreditorReference(int64_t id, const std::string& reference)
{
    db_.query("UPDATE card_orders SET creditor_reference = ? WHERE id = ?", reference, id).run();
}

std::optional<int64_t> CardOrders::orderByReference(const std::string& reference)
{
    auto q = db_.query("SELECT id FROM card_orders WHERE creditor_reference = ?", reference);
    if (!q.next())
        return std::nullopt;
    return q.i64(0);
}

MarkPaid CardOrders::markPaid(std::optional<int64_t> orderId, const std::string& method, int64_t amountCents,
                              const std::string& reference, const std::string& providerId, int64_t now, bool settles)
{
    Transaction t(db_);
    const MarkPaid outcome = markPaidInTransaction(orderId, method, amountCents, reference, providerId, now, settles);
    t.commit();
    return outcome;
}

MarkPaid CardOrders::markPaidInTransaction(std::optional<int64_t> orderId, const std::string& method,
                                           int64_t amountCents, const std::string& reference,
                                           const std::string& providerId, int64_t now, bool settles)
{
    // "provider_id <> ''" lets SQLite use the partial unique index; without
    // it every look-up reads the whole table (a statement of 80,000 entries
    // took minutes).
    if (!providerId.empty()) {
        auto q = db_.query("SELECT 1 FROM card_payments WHERE method = ? AND provider_id = ? AND provider_id <> ''",
                           method, providerId);
        if (q.next())
            return MarkPaid::duplicate;
    }
    MarkPaid outcome = MarkPaid::unknownOrder;
    std::optional<CardOrder> order;
    if (orderId)
        order = byId(*orderId);
    if (order) {
        switch (order->state) {
        case OrderState::open:
            outcome = MarkPaid::notOrdered;
            break;
        case OrderState::paid:
        case OrderState::sent:
            outcome = MarkPaid::alreadyPaid;
            break;
        case OrderState::ordered:
            outcome = amountCents < order->priceCents ? MarkPaid::short_ : settles ? MarkPaid::paid : MarkPaid::late;
            break;
        }
    }
    if (outcome == MarkPaid::paid) {
        db_.query("UPDATE card_orders SET state = 'paid', paid_ms = ?, paid_method = ? WHERE id = ? AND state = "
                  "'ordered'",
                  now, method, order->id)
            .run();
    }
    // An unknown order's id is not kept: a later order may get that number.
    const std::optional<int64_t> keptId = order ? std::optional<int64_t>(order->id) : std::nullopt;
    db_.query("INSERT INTO card_payments (order_id, method, amount_cents, reference, provider_id, outcome, created_ms) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              keptId, method, amountCents, reference, providerId, std::string(outcomeName(outcome)), now)
        .run();
    return outcome;
}

MarkPaid CardOrders::recordReturnInTransaction(std::optional<int64_t> orderId, const std::string& method,
                                               int64_t amountCents, const std::string& reference,
                                               const std::string& providerId, int64_t now)
{
    if (!providerId.empty()) {
        auto q = db_.query("SELECT 1 FROM card_payments WHERE method = ? AND provider_id = ? AND provider_id <> ''",
                           method, providerId);
        if (q.next())
            return MarkPaid::duplicate;
    }
    std::optional<int64_t> keptId;
    if (orderId && byId(*orderId))
        keptId = orderId;
    // Kept as a negative amount: the money went out again.
    db_.query("INSERT INTO card_payments (order_id, method, amount_cents, reference, provider_id, outcome, created_ms) "
              "VALUES (?, ?, ?, ?, ?, 'returned', ?)",
              keptId, method, -amountCents, reference, providerId, now)
        .run();
    return keptId ? MarkPaid::returned : MarkPaid::unknownOrder;
}

std::vector<Payment> CardOrders::payments(int64_t orderId)
{
    std::vector<Payment> out;
    auto q = db_.query("SELECT id, order_id, method, amount_cents, reference, provider_id, outcome, created_ms FROM "
                       "card_payments WHERE order_id = ? ORDER BY id",
                       orderId);
    while (q.next())
        out.push_back({q.i64(0), q.optI64(1), q.text(2), q.i64(3), q.text(4), q.text(5), q.text(6), q.i64(7)});
    return out;
}

std::vector<Payment> CardOrders::unmatchedPayments()
{
    std::vector<Payment> out;
    auto q = db_.query("SELECT id, order_id, method, amount_cents, reference, provider_id, outcome, created_ms FROM "
                       "card_payments WHERE order_id IS NULL ORDER BY id");
    while (q.next())
        out.push_back({q.i64(0), q.optI64(1), q.text(2), q.i64(3), q.text(4), q.text(5), q.text(6), q.i64(7)});
    return out;
}

std::vector<Payment> CardOrders::unmatchedPayments(int64_t beforeId, int limit)
{
    std::vector<Payment> out;
    auto q = db_.query("SELECT id, order_id, method, amount_cents, reference, provider_id, outcome, created_ms FROM "
                       "card_payments WHERE order_id IS NULL AND id < ? ORDER BY id DESC LIMIT ?",
                       beforeId > 0 ? beforeId : INT64_MAX, limit);
    while (q.next())
        out.push_back({q.i64(0), q.optI64(1), q.text(2), q.i64(3), q.text(4), q.text(5), q.text(6), q.i64(7)});
    return out;
}

int64_t CardOrders::unmatchedCount()
{
    auto q = db_.query("SELECT COUNT(*) FROM card_payments WHERE order_id IS NULL");
    q.next();
    return q.i64(0);
}

std::vector<CardOrder> CardOrders::all(int limit)
{
    std::vector<CardOrder> out;
    auto q = db_.query(std::string("SELECT ") + kColumns + " FROM card_orders ORDER BY id DESC LIMIT ?", limit);
    while (q.next())
        out.push_back(readOrder(q));
    return out;
}

std::vector<int64_t> CardOrders::paidNotSent()
{
    return ids(db_.query("SELECT id FROM card_orders WHERE state = 'paid' ORDER BY id"));
}

std::vector<int64_t> CardOrders::orderedBefore(int64_t placedBy)
{
    return ids(
        db_.query("SELECT id FROM card_orders WHERE state = 'ordered' AND ordered_ms <= ? ORDER BY id", placedBy));
}

void CardOrders::markSent(int64_t id, int64_t now)
{
    db_.query("UPDATE card_orders SET state = 'sent', sent_ms = COALESCE(sent_ms, ?), print_error = NULL, "
              "prints = prints + 1 WHERE id = ? AND state IN ('paid', 'sent')",
              now, id)
        .run();
}

void CardOrders::setPrintError(int64_t id, const std::string& error)
{
    db_.query("UPDATE card_orders SET print_error = ? WHERE id = ?", error, id).run();
}

void CardOrders::clearPrintError(int64_t id)
{
    db_.query("UPDATE card_orders SET print_error = NULL WHERE id = ?", id).run();
}

bool CardOrders::returnToPrint(int64_t id)
{
    db_.query("UPDATE card_orders SET state = 'paid', print_error = NULL WHERE id = ? AND state IN ('paid', 'sent')",
              id)
        .run();
    return db_.changes() > 0;
}

std::vector<int64_t> CardOrders::purge(int64_t sentBefore, int64_t createdBefore)
{
    Transaction t(db_);
    auto out = ids(db_.query("SELECT id FROM card_orders WHERE (state = 'sent' AND sent_ms < ?) OR "
                             "(state IN ('open', 'ordered') AND created_ms < ?)",
                             sentBefore, createdBefore));
    for (int64_t id : out) {
        db_.query("DELETE FROM card_orders WHERE id = ?", id).run();
        db_.query("DELETE FROM card_prints WHERE order_id = ?", id).run();
    }
    t.commit();
    return out;
}

} // namespace zelvo::cards
