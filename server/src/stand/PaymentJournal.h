#pragma once
// The payment side's own memory in the stand's database: evidence already
// turned into payments (so a statement imported twice, or a Nano block seen
// in two polls, pays once) and the card checkouts handed out.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "payments/Money.h"

namespace zelvo {
class Stand;
class Database;
} // namespace zelvo

namespace zelvo::payments {

struct CardCheckoutRecord {
    std::int64_t orderId = 0;
    std::string checkoutId;
    std::string reference; // the order's creditor reference
    Cents amountCents = 0;
    std::int64_t createdMs = 0;
    std::string state; // "pending", "paid", "failed", "expired"
};

// The stand's creditor reference prefix, made on first use and kept for the
// life of the data folder. Runs on `db` as it is (the caller holds the
// stand's lock, typically inside the transaction that places an order).
std::string standReferencePrefix(Database& db);

// Every call takes the stand's exclusive lock for itself and releases it
// before returning: callers must not hold it.
class PaymentJournal {
public:
    explicit PaymentJournal(Stand& stand) : stand_(stand) {}

    // False when (kind, id) was remembered before: the evidence is used up.
    bool remember(const std::string& kind, const std::string& id);
    std::set<std::string> remembered(const std::string& kind);
    // Many ids of one kind in one transaction.
    void rememberAll(const std::string& kind, const std::vector<std::string>& ids);

    // The newest checkout of the order, if it has one.
    std::optional<CardCheckoutRecord> latestCheckout(std::int64_t orderId);
    int checkoutCount(std::int64_t orderId);
    void addCheckout(const CardCheckoutRecord& checkout);
    std::vector<CardCheckoutRecord> pendingCheckouts();
    void setCheckoutState(const std::string& checkoutId, const std::string& state);

private:
    Stand& stand_;
};

} // namespace zelvo::payments
