#include "stand/PaymentJournal.h"

#include <mutex>

#include "payments/CreditorReference.h"
#include "stand/Stand.h"

namespace zelvo::payments {
namespace {

CardCheckoutRecord readCheckout(Query& q)
{
    CardCheckoutRecord c;
    c.checkoutId = q.text(0);
    c.orderId = q.i64(1);
    c.reference = q.text(2);
    c.amountCents = q.i64(3);
    c.createdMs = q.i64(4);
    c.state = q.text(5);
    return c;
}

constexpr const char* kCheckoutColumns =
    "SELECT checkout_id, order_id, reference, amount_cents, created_ms, state FROM card_checkouts ";

} // namespace

std::string standReferencePrefix(Database& db)
{
    // Kept among the payment side's records as one row of its own kind.
    {
        auto q = db.query("SELECT evidence_id FROM payment_evidence WHERE kind = 'reference-prefix'");
        if (q.next())
            return q.text(0);
    }
    const std::string prefix = makeStandReferencePrefix();
    db.query("INSERT INTO payment_evidence (kind, evidence_id, seen_ms) VALUES ('reference-prefix', ?, 0)", prefix)
        .run();
    return prefix;
}

bool PaymentJournal::remember(const std::string& kind, const std::string& id)
{
    std::unique_lock lock(stand_.lock());
    Database& db = stand_.writer().db();
    db.query("INSERT OR IGNORE INTO payment_evidence (kind, evidence_id, seen_ms) VALUES (?, ?, ?)", kind, id,
             stand_.nowMs())
        .run();
    return db.changes() == 1;
}

void PaymentJournal::rememberAll(const std::string& kind, const std::vector<std::string>& ids)
{
    std::unique_lock lock(stand_.lock());
    Database& db = stand_.writer().db();
    const std::int64_t now = stand_.nowMs();
    Transaction t(db);
    for (const auto& id : ids)
        db.query("INSERT OR IGNORE INTO payment_evidence (kind, evidence_id, seen_ms) VALUES (?, ?, ?)", kind, id, now)
            .run();
    t.commit();
}

std::set<std::string> PaymentJournal::remembered(const std::string& kind)
{
    std::unique_lock lock(stand_.lock());
    std::set<std::string> out;
    auto q = stand_.writer().db().query("SELECT evidence_id FROM payment_evidence WHERE kind = ?", kind);
    while (q.next())
        out.insert(q.text(0));
    return out;
}

std::optional<CardCheckoutRecord> PaymentJournal::latestCheckout(std::int64_t orderId)
{
    std::unique_lock lock(stand_.lock());
    auto q = stand_.writer().db().query(
        std::string(kCheckoutColumns) + "WHERE order_id = ? ORDER BY created_ms DESC, rowid DESC LIMIT 1", orderId);
    if (!q.next())
        return std::nullopt;
    return readCheckout(q);
}

int PaymentJournal::checkoutCount(std::int64_t orderId)
{
    std::unique_lock lock(stand_.lock());
    auto q = stand_.writer().db().query("SELECT COUNT(*) FROM card_checkouts WHERE order_id = ?", orderId);
    return q.next() ? int(q.i64(0)) : 0;
}

void PaymentJournal::addCheckout(const CardCheckoutRecord& c)
{
    std::unique_lock lock(stand_.lock());
    stand_.writer()
        .db()
        .query("INSERT INTO card_checkouts (checkout_id, order_id, reference, amount_cents, created_ms, state) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               c.checkoutId, c.orderId, c.reference, c.amountCents, c.createdMs, c.state)
        .run();
}

std::vector<CardCheckoutRecord> PaymentJournal::pendingCheckouts()
{
    std::unique_lock lock(stand_.lock());
    std::vector<CardCheckoutRecord> out;
    auto q = stand_.writer().db().query(std::string(kCheckoutColumns) + "WHERE state = 'pending' ORDER BY created_ms");
    while (q.next())
        out.push_back(readCheckout(q));
    return out;
}

void PaymentJournal::setCheckoutState(const std::string& checkoutId, const std::string& state)
{
    std::unique_lock lock(stand_.lock());
    stand_.writer().db().query("UPDATE card_checkouts SET state = ? WHERE checkout_id = ?", state, checkoutId).run();
}

} // namespace zelvo::payments
