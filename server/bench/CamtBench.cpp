// zelvo-camt-bench [ENTRIES] [OLD_PATH_ENTRIES]
// A bank statement of ENTRIES credited entries (default 80,000; DK format:
// NONREF, told apart by FI-UMSATZ-ID; one in 80 pays one of 1,000 placed
// orders, the rest are strangers' transfers) imported into a real stand's
// database, against two baselines on the same file: a plain parse (load the
// XML, read every entry's amount and text, nothing kept), and the recording
// path this import replaced (one transaction for the payment and one for the
// remembered entry, per entry), measured on OLD_PATH_ENTRIES (default 5,000)
// entries, as 80,000 of them take minutes. Prints ours / baseline / ratio.
#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "stand/CardOrders.h"
#include "payments/CreditorReference.h"
#include "payments/service/BankImport.h"
#include "payments/service/OrderSeam.h"
#include "stand/Clock.h"
#include "stand/Crypto.h"
#include "stand/Stand.h"

#include "TempDir.h"

using namespace zelvo;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kOrders = 1000;

std::string statement(int entries, const std::string& prefix)
{
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt>
<GrpHdr><MsgId>BENCH-1</MsgId><CreDtTm>2026-12-31T18:00:00+01:00</CreDtTm></GrpHdr>
<Stmt><Id>bench</Id><CreDtTm>2026-12-31T18:00:00+01:00</CreDtTm>
<Acct><Id><IBAN>DE89370400440532013000</IBAN></Id><Ccy>EUR</Ccy></Acct>
)";
    for (int i = 0; i < entries; ++i) {
        const bool pays = i % 80 == 0 && i / 80 < kOrders;
        const std::string text = pays ? "SVWZ+" + payments::creditorReferenceForOrder(prefix, i / 80 + 1) + " Postkarte"
                                      : "SVWZ+Miete Dezember";
        xml += "<Ntry><Amt Ccy=\"EUR\">2.50</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2026-12-31</Dt>"
               "</BookgDt><AcctSvcrRef>NONREF</AcctSvcrRef><NtryDtls><TxDtls><Refs><Prtry><Tp>FI-UMSATZ-ID</"
               "Tp><Ref>2026-12-31-" +
            std::to_string(i) + "</Ref></Prtry></Refs><RmtInf><Ustrd>" + text +
            "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>\n";
    }
    return xml + "</Stmt></BkToCstmrStmt></Document>\n";
}

// A stand with cards on and kOrders placed orders; returns its prefix.
std::string placeOrders(Stand& stand)
{
    std::lock_guard lock(stand.lock());
    cards::CardOrders orders(stand.writer());
    Transaction t(stand.writer().db());
    const std::string prefix = payments::standReferencePrefix(orders.db());
    for (int i = 0; i < kOrders; ++i) {
        const int64_t id = orders.create(1, hashToken("visitor"), stand.nowMs());
        cards::CardOrder fixed;
        fixed.content = "Hallo";
        fixed.fontFamily = "a";
        fixed.fontSize = 20;
        fixed.priceCents = 250;
        orders.place(id, fixed, stand.nowMs());
        orders.setCreditorReference(id, payments::creditorReferenceForOrder(prefix, id));
    }
    t.commit();
    return prefix;
}

double seconds(Steady::time_point from) { return std::chrono::duration<double>(Steady::now() - from).count(); }

struct Run {
    double seconds = 0;
    int paid = 0;
    std::size_t entries = 0;
};

Run importOurs(const fs::path& dir, int entries)
{
    SystemClock clock;
    Config config;
    config.cards.enabled = true;
    Stand stand(dir.string(), config, clock);
    const std::string prefix = placeOrders(stand);
    const fs::path file = dir / "statement.xml";
    std::ofstream(file) << statement(entries, prefix);
    auto ledger = payments::openOrderLedger(stand);
    payments::PaymentJournal journal(stand);
    const auto start = Steady::now();
    const auto result = payments::importCamtStatement(file, journal, *ledger, stand.nowMs());
    Run run{seconds(start), 0, result.entries.size()};
    for (const auto& e : result.entries)
        run.paid += e.recorded == payments::PaymentRecorded::MarkedPaid;
    if (!result.error.empty())
        std::fprintf(stderr, "import refused: %s\n", result.error.c_str());
    return run;
}

double plainParse(const fs::path& file)
{
    const auto start = Steady::now();
    pugi::xml_document doc;
    doc.load_file(file.c_str());
    std::size_t bytes = 0;
    for (const auto& ntry : doc.document_element().child("BkToCstmrStmt").child("Stmt").children("Ntry"))
        bytes += std::string(ntry.child("Amt").text().get()).size() +
            std::string(ntry.child("NtryDtls").child("TxDtls").child("RmtInf").child("Ustrd").text().get()).size();
    const double s = seconds(start);
    if (bytes == 0)
        std::fprintf(stderr, "plain parse read nothing\n");
    return s;
}

// One transaction to record the payment and one to remember the entry, per
// entry: how the import recorded before.
double oldPath(const fs::path& dir, int entries)
{
    SystemClock clock;
    Config config;
    config.cards.enabled = true;
    Stand stand(dir.string(), config, clock);
    placeOrders(stand);
    auto ledger = payments::openOrderLedger(stand);
    payments::PaymentJournal journal(stand);
    const auto start = Steady::now();
    for (int i = 0; i < entries; ++i) {
        const std::string id = "U:DE89370400440532013000|2026-12-31-" + std::to_string(i);
        ledger->recordPayment({"giro", 250, "", id, stand.nowMs(), false});
        journal.remember("camt", id);
    }
    return seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    const int entries = argc > 1 ? std::atoi(argv[1]) : 80000;
    const int oldEntries = argc > 2 ? std::atoi(argv[2]) : 5000;
    cryptoInit();
    const testdir::TempDir scratch("zelvo-camt-bench");
    const fs::path& root = scratch.path();
    fs::create_directories(root / "ours");
    fs::create_directories(root / "old");

    const Run ours = importOurs(root / "ours", entries);
    const double parse = plainParse(root / "ours" / "statement.xml");
    const double old = oldPath(root / "old", oldEntries);
    const double oldPerEntry = old / oldEntries;
    std::printf("statement: %d entries, %.1f MiB, %d orders paid of %d\n", entries,
                double(fs::file_size(root / "ours" / "statement.xml")) / (1024 * 1024), ours.paid, kOrders);
    std::printf("ours (parse, match, record in one transaction):  %.3f s\n", ours.seconds);
    std::printf("baseline plain parse of the same file:            %.3f s   ratio ours/baseline %.2f\n", parse,
                ours.seconds / parse);
    std::printf("baseline old recording path, %d entries:        %.3f s   = %.3f ms per entry, %.0f s for %d   "
                "ratio ours/baseline %.4f\n",
                oldEntries, old, oldPerEntry * 1000, oldPerEntry * entries, entries,
                ours.seconds / (oldPerEntry * entries));
    return ours.entries == std::size_t(entries) ? 0 : 1;
}
