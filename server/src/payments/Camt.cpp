#include "payments/Camt.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <pugixml.hpp>
#include <system_error>

#include "payments/CreditorReference.h"

namespace zelvo::payments {
namespace {

using Entries = Outcome<std::vector<BankEntry>>;

// Banks write the ISO 20022 namespace as default namespace or with a prefix
// ("ns2:Document"); pugixml keeps names as written, so compare local names.
std::string_view localName(const pugi::xml_node& node)
{
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name)
{
    for (const auto& c : node.children())
        if (c.type() == pugi::node_element && localName(c) == name)
            return c;
    return {};
}

std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name)
{
    std::vector<pugi::xml_node> out;
    for (const auto& c : node.children())
        if (c.type() == pugi::node_element && localName(c) == name)
            out.push_back(c);
    return out;
}

// A path of local names below `node`, e.g. {"RmtInf", "Strd", "CdtrRefInf", "Ref"}.
pugi::xml_node path(pugi::xml_node node, std::initializer_list<std::string_view> names)
{
    for (const auto name : names) {
        node = child(node, name);
        if (!node)
            break;
    }
    return node;
}

std::string text(const pugi::xml_node& node)
{
    std::string value = node.text().get();
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// The namespace URI that applies to the root's own prefix.
std::string rootNamespace(const pugi::xml_node& root)
{
    const std::string_view name = root.name();
    const auto colon = name.find(':');
    const std::string attribute =
        colon == std::string_view::npos ? std::string("xmlns") : "xmlns:" + std::string(name.substr(0, colon));
    return root.attribute(attribute.c_str()).value();
}

// The entry's status: "<Sts>BOOK</Sts>" up to camt.053.001.07, "<Sts><Cd>BOOK</Cd></Sts>" after.
std::string status(const pugi::xml_node& entry)
{
    const auto sts = child(entry, "Sts");
    const auto code = child(sts, "Cd");
    return code ? text(code) : text(sts);
}

// The remittance texts of a transaction (or of an entry without one), in
// the order a bank prints them.
std::vector<std::string> remittanceLines(const pugi::xml_node& scope)
{
    std::vector<std::string> lines;
    for (const auto& ustrd : children(child(scope, "RmtInf"), "Ustrd"))
        lines.push_back(text(ustrd));
    return lines;
}

void addCandidate(std::vector<std::string>& out, const std::optional<std::string>& found)
{
    if (found && std::find(out.begin(), out.end(), *found) == out.end())
        out.push_back(*found);
}

// Where a reference may stand: structured first (CdtrRefInf/Ref), then the
// free text. Banks wrap Ustrd at 35 characters, inside a group or at the
// space between groups, so the lines are also read put together again, with
// and without a space; each line alone comes last.
void collectReferences(const pugi::xml_node& scope, std::vector<std::string>& out)
{
    for (const auto& strd : children(child(scope, "RmtInf"), "Strd")) {
        const auto ref = path(strd, {"CdtrRefInf", "Ref"});
        if (ref && isValidCreditorReference(text(ref)))
            addCandidate(out, normaliseCreditorReference(text(ref)));
    }
    const auto lines = remittanceLines(scope);
    if (lines.size() > 1) {
        std::string tight, spaced;
        for (const auto& line : lines) {
            tight += line;
            spaced += (spaced.empty() ? "" : " ") + line;
        }
        addCandidate(out, findCreditorReference(tight));
        addCandidate(out, findCreditorReference(spaced));
    }
    for (const auto& line : lines)
        addCandidate(out, findCreditorReference(line));
    if (const auto extra = child(scope, "AddtlTxInf"))
        addCandidate(out, findCreditorReference(text(extra)));
}

std::string bookingDate(const pugi::xml_node& entry)
{
    const auto booking = child(entry, "BookgDt");
    if (const auto dt = child(booking, "Dt"))
        return text(dt);
    return text(child(booking, "DtTm")).substr(0, 10);
}

// German banks (the DK format) write NONREF where they have no reference,
// others NOTPROVIDED: the same word on every entry names none of them.
bool isPlaceholder(std::string value)
{
    std::string upper;
    for (const char c : value)
        if (c != ' ' && c != '-' && c != '_' && c != '/')
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> kPlaceholders = {"",     "NONREF", "NOTPROVIDED", "NONE",   "NA",
                                                        "NREF", "NOREF",  "0",           "UNKNOWN"};
    return kPlaceholders.contains(upper) || upper.find_first_not_of('0') == std::string::npos;
}

// A proprietary transaction id the bank gives every booking once:
// "FI-UMSATZ-ID" (German savings banks and cooperative banks), written
// "FIUMSATZ-ID" or "UMSATZ" by some.
std::string proprietaryId(const pugi::xml_node& tx)
{
    for (const auto& prtry : children(child(tx, "Refs"), "Prtry")) {
        std::string type = text(child(prtry, "Tp"));
        for (auto& c : type)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string ref = text(child(prtry, "Ref"));
        if (type.find("UMSATZ") != std::string::npos && !isPlaceholder(ref))
            return ref;
    }
    return {};
}

struct ReadAmount {
    Cents cents = 0;
    std::string currency;
    std::string problem;
};

ReadAmount readAmount(const pugi::xml_node& amt)
{
    if (!amt)
        return {0, {}, "Buchung ohne Betrag"};
    const auto cents = parseBankAmount(text(amt));
    if (!cents)
        return {0, {}, cents.error()};
    return {cents.value(), amt.attribute("Ccy").value(), {}};
}

// A transaction's own amount: the booked one, else what was instructed
// (returns and batches often carry only InstdAmt).
pugi::xml_node transactionAmount(const pugi::xml_node& tx)
{
    for (const auto& p : {std::initializer_list<std::string_view>{"Amt"},
                          {"AmtDtls", "TxAmt", "Amt"},
                          {"AmtDtls", "InstdAmt", "Amt"},
                          {"AmtDtls", "CntrValAmt", "Amt"}})
        if (const auto found = path(tx, p))
            return found;
    return {};
}

bool isTrue(const pugi::xml_node& node)
{
    const std::string v = text(node);
    return v == "true" || v == "1" || v == "TRUE" || v == "True";
}

struct Statement {
    std::string account; // IBAN or other id
    std::string key;     // what names this statement among all others
    int number = 0;      // 1-based, in the file
};

Statement statementOf(const pugi::xml_node& report, const std::string& messageId, int number)
{
    Statement s;
    const auto id = child(report, "Acct");
    s.account = text(path(id, {"Id", "IBAN"}));
    if (s.account.empty())
        s.account = text(path(id, {"Id", "Othr", "Id"}));
    s.key = s.account + "|" + text(child(report, "Id")) + "|" + text(child(report, "ElctrncSeqNb")) + "|" +
        text(child(report, "LglSeqNb")) + "|" + text(child(report, "CreDtTm")) + "|" + messageId;
    s.number = number;
    return s;
}

struct RawEntry {
    BankEntry entry;
    std::string ownId;      // the bank's own identity of the entry, when it has one
    std::string positionId; // statement + position: always unique in the file
};

void readEntry(const pugi::xml_node& ntry, const Statement& statement, int number, std::vector<RawEntry>& out)
{
    const std::string direction = text(child(ntry, "CdtDbtInd"));
    const std::string sts = status(ntry);
    // Pending and informational entries are not money yet. A status left out
    // is read as booked: dropping a booked payment costs more than a second
    // look.
    if (!sts.empty() && sts != "BOOK")
        return;
    const bool reversal = isTrue(child(ntry, "RvslInd"));

    std::vector<pugi::xml_node> transactions;
    for (const auto& details : children(ntry, "NtryDtls"))
        for (const auto& tx : children(details, "TxDtls"))
            transactions.push_back(tx);

    BankEntry base;
    base.bookingDate = bookingDate(ntry);
    base.position = "Auszug " + std::to_string(statement.number) + ", Buchung " + std::to_string(number);
    const std::string acctRef = text(child(ntry, "AcctSvcrRef"));
    const std::string entryOwnId = isPlaceholder(acctRef) ? std::string{} : "A:" + statement.account + "|" + acctRef;
    const std::string entryPositionId = "S:" + statement.key + "#" + std::to_string(number);

    if (direction != "CRDT" && direction != "DBIT") {
        RawEntry raw{base, {}, entryPositionId};
        raw.entry.problem = "Buchung ohne Soll/Haben-Kennzeichen";
        raw.entry.entryReference = entryPositionId;
        out.push_back(std::move(raw));
        return;
    }
    const bool credit = direction == "CRDT";
    base.kind = credit ? (reversal ? EntryKind::Reversal : EntryKind::Credit) : EntryKind::Return;

    const auto finish = [&](RawEntry raw, const ReadAmount& amount) {
        // The stand's own spending is none of the postcards' business.
        if (!credit && raw.entry.referenceCandidates.empty())
            return;
        raw.entry.creditorReference =
            raw.entry.referenceCandidates.empty() ? std::string{} : raw.entry.referenceCandidates.front();
        raw.entry.amountCents = amount.cents;
        raw.entry.currency = amount.currency;
        raw.entry.problem = amount.problem;
        out.push_back(std::move(raw));
    };

    if (transactions.size() <= 1) {
        RawEntry raw{base, entryOwnId, entryPositionId};
        if (!transactions.empty()) {
            collectReferences(transactions.front(), raw.entry.referenceCandidates);
            if (raw.ownId.empty())
                if (const auto id = proprietaryId(transactions.front()); !id.empty())
                    raw.ownId = "U:" + statement.account + "|" + id;
        }
        collectReferences(ntry, raw.entry.referenceCandidates);
        if (const auto extra = child(ntry, "AddtlNtryInf"))
            addCandidate(raw.entry.referenceCandidates, findCreditorReference(text(extra)));
        // A return is of what was paid, not of what the bank charged on top.
        auto amountNode = child(ntry, "Amt");
        if (!credit && !transactions.empty())
            if (const auto own = transactionAmount(transactions.front()))
                amountNode = own;
        finish(std::move(raw), readAmount(amountNode));
        return;
    }
    // A batch booking: each transaction pays on its own.
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        const auto& tx = transactions[i];
        const std::string suffix = "/" + std::to_string(i + 1);
        RawEntry raw{base, {}, entryPositionId + suffix};
        raw.entry.position += ", Posten " + std::to_string(i + 1);
        if (const auto id = proprietaryId(tx); !id.empty())
            raw.ownId = "U:" + statement.account + "|" + id;
        else if (!entryOwnId.empty())
            raw.ownId = entryOwnId + suffix;
        collectReferences(tx, raw.entry.referenceCandidates);
        const auto amountNode = transactionAmount(tx);
        finish(std::move(raw),
               amountNode ? readAmount(amountNode) : ReadAmount{0, {}, "Sammelbuchung ohne Einzelbetrag"});
    }
}

// The bank's own id where it is one; but an id that two different entries
// of the file share is no id, and those entries are named by position.
std::vector<BankEntry> assignIdentities(std::vector<RawEntry> raw)
{
    std::map<std::string, std::vector<std::size_t>> byOwnId;
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!raw[i].ownId.empty())
            byOwnId[raw[i].ownId].push_back(i);
    const auto same = [](const BankEntry& a, const BankEntry& b) {
        return a.kind == b.kind && a.amountCents == b.amountCents && a.currency == b.currency &&
            a.bookingDate == b.bookingDate && a.referenceCandidates == b.referenceCandidates;
    };
    for (const auto& [id, indices] : byOwnId) {
        // The same booking listed twice (overlapping statements in one file)
        // keeps its id and counts once.
        bool allSame = true;
        for (const auto i : indices)
            allSame = allSame && same(raw[i].entry, raw[indices.front()].entry);
        for (const auto i : indices)
            raw[i].entry.entryReference = allSame ? id : raw[i].positionId;
    }
    std::vector<BankEntry> out;
    out.reserve(raw.size());
    for (auto& r : raw) {
        if (r.entry.entryReference.empty())
            r.entry.entryReference = r.positionId;
        out.push_back(std::move(r.entry));
    }
    return out;
}

} // namespace

Entries parseCamt(std::string_view xml)
{
    if (xml.size() > kCamtMaxBytes)
        return Entries::failure("Die Kontoauszugsdatei ist größer als 128 MiB und wird nicht gelesen.");
    pugi::xml_document doc;
    // pugixml neither loads external entities nor expands DTD entities: a
    // hostile file cannot reach local files or blow up in memory.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed)
        return Entries::failure("Die Kontoauszugsdatei ist kein vollständiges XML (" +
                                std::string(parsed.description()) + ", Byte " + std::to_string(parsed.offset) + ").");
    const auto root = doc.document_element();
    const std::string ns = rootNamespace(root);
    const bool statement = ns.starts_with("urn:iso:std:iso:20022:tech:xsd:camt.053.");
    const bool notification = ns.starts_with("urn:iso:std:iso:20022:tech:xsd:camt.054.");
    if (localName(root) != "Document" || (!statement && !notification))
        return Entries::failure("Die Datei ist kein Kontoauszug im Format camt.053 oder camt.054.");

    const auto body = child(root, statement ? "BkToCstmrStmt" : "BkToCstmrDbtCdtNtfctn");
    if (!body)
        return Entries::failure("Die Datei ist kein Kontoauszug im Format camt.053 oder camt.054.");
    const std::string messageId = text(path(body, {"GrpHdr", "MsgId"}));
    std::vector<RawEntry> raw;
    int statementNumber = 0;
    for (const auto& report : children(body, statement ? "Stmt" : "Ntfctn")) {
        const Statement s = statementOf(report, messageId, ++statementNumber);
        int entryNumber = 0;
        for (const auto& entry : children(report, "Ntry"))
            readEntry(entry, s, ++entryNumber, raw);
    }
    return Entries::success(assignIdentities(std::move(raw)));
}

Outcome<Cents> parseBankAmount(std::string_view decimal)
{
    const auto bad = [&](const char* why) {
        return Outcome<Cents>::failure("Betrag „" + std::string(decimal.substr(0, 40)) + "“ " + why);
    };
    while (!decimal.empty() && std::isspace(static_cast<unsigned char>(decimal.front())))
        decimal.remove_prefix(1);
    while (!decimal.empty() && std::isspace(static_cast<unsigned char>(decimal.back())))
        decimal.remove_suffix(1);
    const auto point = decimal.find('.');
    const std::string_view whole = decimal.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : decimal.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || whole.size() > 15 || fraction.size() > 30)
        return bad("ist kein Betrag.");
    Cents value = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return bad("ist kein Betrag.");
        value = value * 10 + (c - '0');
    }
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        const char c = fraction[i];
        if (c < '0' || c > '9')
            return bad("ist kein Betrag.");
        if (i < 2)
            value = value * 10 + (c - '0');
        else if (c != '0')
            return bad("ist kein ganzer Centbetrag.");
    }
    for (std::size_t i = fraction.size(); i < 2; ++i)
        value *= 10;
    return Outcome<Cents>::success(value);
}

Entries readCamtFile(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return Entries::failure("Die Kontoauszugsdatei kann nicht gelesen werden: " + file.string());
    if (size > kCamtMaxBytes)
        return Entries::failure("Die Kontoauszugsdatei ist größer als 128 MiB und wird nicht gelesen.");
    std::ifstream in(file, std::ios::binary);
    std::string content(static_cast<std::size_t>(size), '\0');
    if (!in.read(content.data(), static_cast<std::streamsize>(size)))
        return Entries::failure("Die Kontoauszugsdatei kann nicht gelesen werden: " + file.string());
    return parseCamt(content);
}

std::vector<EntryMatch> matchBankEntries(std::span<const BankEntry> entries, std::span<const OpenOrder> openOrders,
                                         const std::set<std::string>& importedEntryReferences)
{
    std::unordered_map<std::string, const OpenOrder*> byReference;
    for (const auto& order : openOrders)
        byReference.emplace(normaliseCreditorReference(order.creditorReference), &order);
    std::unordered_set<std::string> seen;
    std::unordered_set<std::int64_t> paid;

    std::vector<EntryMatch> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        EntryMatch match{entry};
        match.reference = entry.creditorReference;
        const OpenOrder* order = nullptr;
        for (const auto& candidate : entry.referenceCandidates)
            if (const auto found = byReference.find(candidate); found != byReference.end()) {
                order = found->second;
                match.reference = candidate;
                break;
            }
        if (!entry.problem.empty()) {
            match.verdict = EntryVerdict::Unreadable;
            out.push_back(std::move(match));
            continue;
        }
        const bool known =
            importedEntryReferences.contains(entry.entryReference) || !seen.insert(entry.entryReference).second;
        if (known) {
            match.verdict = EntryVerdict::AlreadyImported;
        } else if (entry.kind == EntryKind::Reversal) {
            match.verdict = EntryVerdict::Reversal;
        } else if (entry.kind == EntryKind::Return) {
            match.verdict = EntryVerdict::Returned;
        } else if (entry.currency != "EUR") {
            match.verdict = EntryVerdict::WrongCurrency;
        } else if (!order) {
            match.verdict = EntryVerdict::UnknownReference;
        } else {
            match.orderId = order->id;
            if (paid.contains(order->id))
                match.verdict = EntryVerdict::OrderAlreadyPaid;
            else if (entry.amountCents < order->amountCents)
                match.verdict = EntryVerdict::Underpaid;
            else if (entry.amountCents > order->amountCents)
                match.verdict = EntryVerdict::Overpaid;
            else
                match.verdict = EntryVerdict::Paid;
            if (match.verdict == EntryVerdict::Paid)
                paid.insert(order->id);
        }
        out.push_back(std::move(match));
    }
    return out;
}

} // namespace zelvo::payments
