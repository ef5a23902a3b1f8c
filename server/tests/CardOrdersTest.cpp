// The one way into "paid", in-process: every payment is recorded, an order
// moves once, and repeats of the same evidence change nothing.
#include "stand/CardOrders.h"
#include "stand/Crypto.h"

#include "TempDir.h"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::cards;

namespace {

class MarkPaidTest : public ::testing::Test {
protected:
    testdir::TempDir dir{"zelvo-cards"};
    Store store{(dir.path() / "zelvo.db").string()};
    CardOrders orders{store};

    // Takes an order through create and place, so it comes back in state ordered and waits for
    // exactly priceCents.
    int64_t ordered(int64_t priceCents = 250)
    {
        const int64_t id = orders.create(1, hashToken("visitor"), 1000);
        CardOrder fixed;
        fixed.content = "Hallo Oma";
        fixed.fontFamily = "special_elite";
        fixed.fontSize = 12;
        fixed.name = "Oma";
        fixed.street = "Weg 1";
        fixed.zip = "04109";
        fixed.city = "Leipzig";
        fixed.priceCents = priceCents;
        EXPECT_TRUE(orders.place(id, fixed, 2000));
        return id;
    }
};

TEST_F(MarkPaidTest, EachPieceOfEvidenceIsRecordedAndMovesTheOrderAtMostOnce)
{
    const int64_t order = ordered(250);
    const int64_t open = orders.create(1, hashToken("visitor"), 1000);
    struct Step {
        std::optional<int64_t> order;
        int64_t cents;
        const char* providerId;
        MarkPaid outcome;
        OrderState after;
        bool settles = true;
    };
    // The rows run in sequence and share one order, so their order matters: 249 of 250 cents is
    // short and leaves it ordered, 250 with settles=false is late, the next 250 pays it, and from
    // then on nothing moves it.
    const std::vector<Step> steps = {
        {order, 249, "bank-1", MarkPaid::short_, OrderState::ordered},
        {order, 250, "block-late", MarkPaid::late, OrderState::ordered, false}, // the full amount, too late
        {order, 250, "bank-2", MarkPaid::paid, OrderState::paid},
        {order, 250, "bank-2", MarkPaid::duplicate, OrderState::paid}, // the same statement imported again
        {order, 300, "bank-3", MarkPaid::alreadyPaid, OrderState::paid},
        {open, 250, "bank-4", MarkPaid::notOrdered, OrderState::open},
        {std::nullopt, 250, "bank-5", MarkPaid::unknownOrder, OrderState::open},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.providerId);
        EXPECT_EQ(orders.markPaid(s.order, "transfer", s.cents, "RF18539007547034", s.providerId, 5000, s.settles),
                  s.outcome);
        // The row without an order has no state to look up; its `after` value is not checked.
        if (s.order) {
            EXPECT_EQ(orders.byId(*s.order)->state, s.after);
        }
    }
    const auto kept = orders.payments(order);
    ASSERT_EQ(kept.size(), 4u) << "short, late, paid and the second payment; not the duplicate";
    EXPECT_EQ(kept[0].outcome, "short");
    EXPECT_EQ(kept[1].outcome, "late");
    EXPECT_EQ(kept[2].outcome, "paid");
    EXPECT_EQ(kept[3].outcome, "already_paid");
    EXPECT_EQ(kept[3].amountCents, 300);
    // Money for an order that was never placed is still recorded, although the order stays open.
    EXPECT_EQ(orders.payments(open).size(), 1u);
    const auto paid = orders.byId(order);
    EXPECT_EQ(paid->paidMs, 5000);
    EXPECT_EQ(paid->paidMethod, "transfer");
    // Evidence without a provider id (cash) is never taken for a repeat.
    const int64_t cash = ordered();
    EXPECT_EQ(orders.markPaid(cash, "cash", 250, "", "", 6000), MarkPaid::paid);
    EXPECT_EQ(orders.markPaid(cash, "cash", 250, "", "", 6000), MarkPaid::alreadyPaid);
}

// A reference leads back to one order at most: an unknown one yields nullopt, and giving a second
// order the same one throws instead of redirecting the first order's payments.
TEST_F(MarkPaidTest, CreditorReferenceFindsItsOrderAndIsUnique)
{
    const int64_t a = ordered();
    const int64_t b = ordered();
    orders.setCreditorReference(a, "RF18539007547034");
    EXPECT_EQ(orders.orderByReference("RF18539007547034"), a);
    EXPECT_EQ(orders.orderByReference("RF00"), std::nullopt);
    EXPECT_THROW(orders.setCreditorReference(b, "RF18539007547034"), DbError);
}

} // namespace
