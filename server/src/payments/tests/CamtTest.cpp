// Bank statement import: what is read from camt files, what is refused, and
// how entries meet open orders.
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.h"
#include "payments/Camt.h"
#include "payments/CreditorReference.h"

using namespace zelvo::payments;

namespace {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(PAYMENTS_FIXTURES) / name; }

const std::vector<OpenOrder> kOpenOrders = {
    {42, creditorReferenceForOrder(42), 1250},
    {1, creditorReferenceForOrder(1), 1250},
    {539007547034, creditorReferenceForOrder(539007547034), 1250},
};

} // namespace

TEST(CamtImport, ReadsBookedCreditsOfAStatement)
{
    const auto entries = readCamtFile(fixture("camt053-payments.xml"));
    ASSERT_TRUE(entries) << entries.error();
    struct Expected {
        Cents cents;
        std::string date;
        std::string reference;
        std::string entryReference;
        EntryKind kind = EntryKind::Credit;
    };
    const std::string account = "A:DE89370400440532013000|";
    // The pending entry is gone; the debit naming a reference is a return;
    // the batch booking is two; the repeat keeps the first entry's name.
    const std::vector<Expected> expected = {
        {1250, "2026-12-18", "RF3442", account + "2026121800001"},
        {500, "2026-12-18", "RF18539007547034", account + "2026121800002"},
        {1250, "2026-12-18", "", account + "2026121800003"},
        {1250, "2026-12-18", "RF741", account + "2026121800004", EntryKind::Return},
        {2000, "2026-12-19", "RF741", account + "2026121900006/1"},
        {1250, "2026-12-19", "RF3442", account + "2026121900006/2"},
        {1250, "2026-12-18", "RF3442", account + "2026121800001"},
    };
    ASSERT_EQ(entries.value().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = entries.value()[i];
        EXPECT_EQ(e.amountCents, expected[i].cents);
        EXPECT_EQ(e.currency, "EUR");
        EXPECT_EQ(e.bookingDate, expected[i].date);
        EXPECT_EQ(e.creditorReference, expected[i].reference);
        EXPECT_EQ(e.entryReference, expected[i].entryReference);
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_TRUE(e.problem.empty()) << e.problem;
    }
}

TEST(CamtImport, ReadsAPrefixedNotification)
{
    const auto entries = readCamtFile(fixture("camt054-prefixed.xml"));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries.value().size(), 2u);
    EXPECT_EQ(entries.value()[0].creditorReference, "RF18539007547034");
    // No account, no bank reference: named by the notification and the position.
    EXPECT_EQ(entries.value()[0].entryReference, "S:|NTF-1-1||||NTF-1#1");
    EXPECT_EQ(entries.value()[1].entryReference, "S:|NTF-1-1||||NTF-1#2");
    EXPECT_EQ(entries.value()[0].amountCents, 300);
    EXPECT_EQ(entries.value()[1].currency, "USD");
}

TEST(CamtImport, RefusesFilesThatAreNotStatements)
{
    struct Case {
        std::string file;
        std::string messageStart;
    };
    for (const Case& c : {
             Case{"not-camt.xml", "Die Datei ist kein Kontoauszug im Format camt.053 oder camt.054."},
             Case{"truncated.xml", "Die Kontoauszugsdatei ist kein vollständiges XML"},
             Case{"malformed.xml", "Die Kontoauszugsdatei ist kein vollständiges XML"},
             Case{"missing.xml", "Die Kontoauszugsdatei kann nicht gelesen werden"},
         }) {
        SCOPED_TRACE(c.file);
        const auto entries = readCamtFile(fixture(c.file));
        ASSERT_FALSE(entries);
        EXPECT_TRUE(entries.error().starts_with(c.messageStart)) << entries.error();
    }
    EXPECT_FALSE(parseCamt("<html><body>Kontoauszug</body></html>"));
    EXPECT_FALSE(parseCamt(""));
}

// One entry the bank wrote oddly is that entry's problem, not the file's.
TEST(CamtImport, AnUnreadableEntryIsReportedAloneAndTheRestIsRead)
{
    const auto entries = readCamtFile(fixture("bad-amount.xml"));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries.value().size(), 2u);
    EXPECT_EQ(entries.value()[0].problem, "Betrag „12,50“ ist kein Betrag.");
    EXPECT_EQ(entries.value()[0].position, "Auszug 1, Buchung 1");
    EXPECT_TRUE(entries.value()[1].problem.empty());
    EXPECT_EQ(entries.value()[1].amountCents, 250);
    const auto matches = matchBankEntries(entries.value(), kOpenOrders, {});
    EXPECT_EQ(matches[0].verdict, EntryVerdict::Unreadable);
    EXPECT_EQ(matches[1].verdict, EntryVerdict::UnknownReference);
}

TEST(CamtImport, BankAmountsInAnyDecimalNotationAreExactCents)
{
    struct Case {
        std::string text;
        std::optional<Cents> cents;
    };
    for (const Case& c :
         {Case{"2.50000", 250}, Case{"8.850", 885}, Case{"2.5", 250}, Case{"12", 1200}, Case{" 0.01 ", 1},
          Case{"200000", 20000000}, Case{"2.505", std::nullopt}, Case{"12,50", std::nullopt},
          Case{"-1.00", std::nullopt}, Case{"1e2", std::nullopt}, Case{"", std::nullopt}, Case{".", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const auto cents = parseBankAmount(c.text);
        ASSERT_EQ(cents.ok(), c.cents.has_value()) << cents.error();
        if (cents) {
            EXPECT_EQ(cents.value(), *c.cents);
        }
    }
}

TEST(CamtImport, RefusesHugeFilesBeforeReadingThem)
{
    const testdir::TempDir scratch("huge-camt");
    const auto& dir = scratch.path();
    const auto path = dir / "huge-camt.xml";
    {
        std::ofstream out(path, std::ios::binary);
        out << "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">";
    }
    std::filesystem::resize_file(path, kCamtMaxBytes + 1); // sparse: nothing written
    const auto entries = readCamtFile(path);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), "Die Kontoauszugsdatei ist größer als 128 MiB und wird nicht gelesen.");

    const std::string big(kCamtMaxBytes + 1, ' ');
    EXPECT_FALSE(parseCamt(big));
}

TEST(CamtImport, ExternalEntitiesAreNotResolved)
{
    const std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE Document [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt><Stmt><Ntry>
<Amt Ccy="EUR">1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2026-12-18</Dt></BookgDt>
<AcctSvcrRef>&xxe;</AcctSvcrRef></Ntry></Stmt></BkToCstmrStmt></Document>)";
    const auto entries = parseCamt(xml);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries.value().size(), 1u);
    EXPECT_EQ(entries.value()[0].entryReference, "A:|&xxe;");
}

TEST(CamtMatching, VerdictPerEntry)
{
    const auto entries = readCamtFile(fixture("camt053-payments.xml"));
    ASSERT_TRUE(entries) << entries.error();
    const auto matches = matchBankEntries(entries.value(), kOpenOrders, {});
    struct Expected {
        EntryVerdict verdict;
        std::optional<std::int64_t> order;
    };
    const std::vector<Expected> expected = {
        {EntryVerdict::Paid, 42},
        {EntryVerdict::Underpaid, 539007547034},
        {EntryVerdict::UnknownReference, std::nullopt},
        {EntryVerdict::Returned, std::nullopt},
        {EntryVerdict::Overpaid, 1},
        {EntryVerdict::OrderAlreadyPaid, 42},
        {EntryVerdict::AlreadyImported, std::nullopt},
    };
    ASSERT_EQ(matches.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(matches[i].verdict, expected[i].verdict);
        EXPECT_EQ(matches[i].orderId, expected[i].order);
    }

    const auto notification = readCamtFile(fixture("camt054-prefixed.xml"));
    ASSERT_TRUE(notification) << notification.error();
    const std::vector<OpenOrder> cheap = {{539007547034, "rf18 5390 0754 7034", 300}, {1, "RF741", 300}};
    const auto second = matchBankEntries(notification.value(), cheap, {});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].verdict, EntryVerdict::Paid);
    EXPECT_EQ(second[1].verdict, EntryVerdict::WrongCurrency);
}

TEST(CamtMatching, ImportingTheSameFileTwiceChangesNothing)
{
    const auto entries = readCamtFile(fixture("camt053-payments.xml"));
    ASSERT_TRUE(entries) << entries.error();
    const auto first = matchBankEntries(entries.value(), kOpenOrders, {});
    std::set<std::string> stored;
    for (const auto& m : first)
        stored.insert(m.entry.entryReference);

    const auto again = matchBankEntries(entries.value(), kOpenOrders, stored);
    ASSERT_EQ(again.size(), first.size());
    for (const auto& m : again) {
        EXPECT_EQ(m.verdict, EntryVerdict::AlreadyImported) << m.entry.entryReference;
        EXPECT_FALSE(m.orderId);
    }
}
