// Statements nobody here wrote (see fixtures/published/README.md), read and
// matched as the stand would: one table row per file.
#include <gtest/gtest.h>

#include "payments/Camt.h"
#include "payments/CreditorReference.h"

using namespace zelvo::payments;

namespace {

std::filesystem::path published(const std::string& name)
{
    return std::filesystem::path(PAYMENTS_FIXTURES) / "published" / name;
}

// The orders of stand KQXT the adapted files pay.
const std::vector<OpenOrder> kOrders = {
    {12, creditorReferenceForOrder("KQXT", 12), 885}, {13, creditorReferenceForOrder("KQXT", 13), 250},
    {14, creditorReferenceForOrder("KQXT", 14), 250}, {15, creditorReferenceForOrder("KQXT", 15), 250},
    {16, creditorReferenceForOrder("KQXT", 16), 250}, {17, creditorReferenceForOrder("KQXT", 17), 250},
    {18, creditorReferenceForOrder("KQXT", 18), 250},
};

struct Expected {
    EntryKind kind;
    Cents cents;
    std::string reference;
    EntryVerdict verdict;
    std::optional<std::int64_t> order;
    std::string problem; // empty: readable
};

struct File {
    std::string name;
    std::vector<Expected> entries;
};

constexpr auto Credit = EntryKind::Credit;

} // namespace

TEST(CamtPublished, EveryFileReadsAndMatchesAsExpected)
{
    const std::vector<File> files = {
        {"genkgo-camt053.v2.five.decimals.xml", {{Credit, 885, "", EntryVerdict::UnknownReference, {}, ""}}},
        // camt.053.001.08, as German banks send now: the entry's 8.85 EUR
        // counts, not its transaction's "0" in another currency; the
        // creditor reference is not one of ours.
        {"genkgo-camt053.v8.xml", {{Credit, 885, "", EntryVerdict::UnknownReference, {}, ""}}},
        {"genkgo-camt053.v2.five.decimals.ours.xml", {{Credit, 885, "RF47KQXT12", EntryVerdict::Paid, 12, ""}}},
        {"genkgo-camt053.v2.five.decimals.reversal.xml",
         {{EntryKind::Reversal, 885, "RF47KQXT12", EntryVerdict::Reversal, 12, ""}}},
        // A debit of someone else's account naming no reference of ours: nothing for the postcards.
        {"genkgo-camt054.v2.xml", {}},
        {"genkgo-camt054.v2.ours.xml",
         {{Credit, 250, "RF20KQXT13", EntryVerdict::Paid, 13, ""},
          {Credit, 0, "", EntryVerdict::Unreadable, {}, "Sammelbuchung ohne Einzelbetrag"},
          {Credit, 250, "RF90KQXT14", EntryVerdict::Paid, 14, ""},
          {Credit, 250, "RF63KQXT15", EntryVerdict::Paid, 15, ""}}},
        // The return of what was paid (2.50), not of what the bank charged on top.
        {"hbci4java-ruecklastschrift.053.xml",
         {{EntryKind::Return, 250, "RF36KQXT16", EntryVerdict::Returned, 16, ""}}},
        {"hbci4java-camt053.001.08.xml", {{Credit, 250, "RF79KQXT18", EntryVerdict::Paid, 18, ""}}},
        {"hbci4java-dk-nonref-day1.xml",
         {{Credit, 250, "RF36KQXT16", EntryVerdict::Paid, 16, ""},
          {Credit, 250, "", EntryVerdict::UnknownReference, {}, ""}}},
        {"hbci4java-dk-nonref-day2.xml",
         {{Credit, 250, "RF09KQXT17", EntryVerdict::Paid, 17, ""},
          {Credit, 250, "", EntryVerdict::UnknownReference, {}, ""}}},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const auto entries = readCamtFile(published(file.name));
        ASSERT_TRUE(entries) << entries.error();
        const auto matches = matchBankEntries(entries.value(), kOrders, {});
        ASSERT_EQ(matches.size(), file.entries.size());
        std::set<std::string> ids;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& m = matches[i];
            const auto& want = file.entries[i];
            EXPECT_EQ(m.verdict, want.verdict);
            EXPECT_EQ(m.entry.problem, want.problem);
            ids.insert(m.entry.entryReference);
            if (!want.problem.empty())
                continue;
            EXPECT_EQ(m.entry.kind, want.kind);
            EXPECT_EQ(m.entry.amountCents, want.cents);
            EXPECT_EQ(m.entry.currency, "EUR");
            EXPECT_EQ(m.reference, want.reference);
            if (want.verdict != EntryVerdict::Reversal && want.verdict != EntryVerdict::Returned) {
                EXPECT_EQ(m.orderId, want.order);
            }
        }
        EXPECT_EQ(ids.size(), matches.size()) << "every entry has a name of its own";
    }
}

// German savings banks write NONREF on every entry; the FI-UMSATZ-ID tells
// them apart. Two days with look-alike transfers: all four are new, and a
// day read again is all old.
TEST(CamtPublished, DkStatementsWithNonrefKeepEveryEntry)
{
    const auto day1 = readCamtFile(published("hbci4java-dk-nonref-day1.xml"));
    const auto day2 = readCamtFile(published("hbci4java-dk-nonref-day2.xml"));
    ASSERT_TRUE(day1 && day2);
    std::set<std::string> stored;
    for (const auto& m : matchBankEntries(day1.value(), kOrders, stored)) {
        EXPECT_NE(m.verdict, EntryVerdict::AlreadyImported);
        EXPECT_TRUE(m.entry.entryReference.starts_with("U:DE89370400440532013000|2026-12-18-"))
            << m.entry.entryReference;
        stored.insert(m.entry.entryReference);
    }
    for (const auto& m : matchBankEntries(day2.value(), kOrders, stored)) {
        EXPECT_NE(m.verdict, EntryVerdict::AlreadyImported) << m.entry.entryReference;
        stored.insert(m.entry.entryReference);
    }
    EXPECT_EQ(stored.size(), 4u);
    for (const auto& m : matchBankEntries(day1.value(), kOrders, stored))
        EXPECT_EQ(m.verdict, EntryVerdict::AlreadyImported);
}

// The same look-alike entries in two statements without any bank reference
// (only the statement tells them apart) are two payments, not one.
TEST(CamtPublished, LookAlikeEntriesWithoutReferencesInTwoFilesAreBothKept)
{
    const auto first = readCamtFile(published("genkgo-camt053.v2.five.decimals.xml"));
    const auto second = readCamtFile(published("genkgo-camt053.v2.five.decimals.reversal.xml"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.value()[0].entryReference, second.value()[0].entryReference);
    EXPECT_EQ(first.value()[0].entryReference,
              "S:NL26VAYB8060476890|253EURNL26VAYB8060476890|12312|12312|2015-03-10T18:43:50+00:00|"
              "CAMT053RIB000000000001#1");
}
