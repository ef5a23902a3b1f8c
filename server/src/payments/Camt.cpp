#include "payments/Camt.h"

#include <fstream>
#include <map>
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

std::string reference(const pugi::xml_node& scope)
{
    const auto rmtInf = child(scope, "RmtInf");
    for (const auto& strd : children(rmtInf, "Strd")) {
        const auto ref = path(strd, {"CdtrRefInf", "Ref"});
        if (ref && isValidCreditorReference(text(ref)))
            return normaliseCreditorReference(text(ref));
    }
    for (const auto& ustrd : children(rmtInf, "Ustrd"))
        if (const auto found = findCreditorReference(text(ustrd)))
            return *found;
    return {};
}

struct Amount {
    Cents cents = 0;
    std::string currency;
};

Outcome<Amount> amount(const pugi::xml_node& amt)
{
    const auto cents = parseCents(text(amt));
    if (!cents)
        return Outcome<Amount>::failure("Die Kontoauszugsdatei enthält einen ungültigen Betrag: " + cents.error());
    return Outcome<Amount>::success({cents.value(), amt.attribute("Ccy").value()});
}

std::string bookingDate(const pugi::xml_node& entry)
{
    const auto booking = child(entry, "BookgDt");
    if (const auto dt = child(booking, "Dt"))
        return text(dt);
    return text(child(booking, "DtTm")).substr(0, 10);
}

std::string entryReference(const pugi::xml_node& entry)
{
    if (const auto acct = child(entry, "AcctSvcrRef"); acct && !text(acct).empty())
        return text(acct);
    return text(child(entry, "NtryRef"));
}

// One BankEntry per transaction of a credited, booked entry.
Outcome<bool> readEntry(const pugi::xml_node& entry, std::vector<BankEntry>& out)
{
    if (text(child(entry, "CdtDbtInd")) != "CRDT" || status(entry) != "BOOK")
        return Outcome<bool>::success(false);
    const auto total = amount(child(entry, "Amt"));
    if (!total)
        return Outcome<bool>::failure(total.error());
    BankEntry base;
    base.amountCents = total.value().cents;
    base.currency = total.value().currency;
    base.bookingDate = bookingDate(entry);
    base.entryReference = entryReference(entry);

    std::vector<pugi::xml_node> transactions;
    for (const auto& details : children(entry, "NtryDtls"))
        for (const auto& tx : children(details, "TxDtls"))
            transactions.push_back(tx);

    if (transactions.size() <= 1) {
        base.creditorReference = transactions.empty() ? std::string{} : reference(transactions.front());
        if (base.creditorReference.empty())
            base.creditorReference = reference(entry);
        out.push_back(base);
        return Outcome<bool>::success(true);
    }
    // A batch booking: each transaction pays on its own.
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        const auto& tx = transactions[i];
        auto txAmount = child(tx, "Amt");
        if (!txAmount)
            txAmount = path(tx, {"AmtDtls", "TxAmt", "Amt"});
        if (!txAmount)
            return Outcome<bool>::failure("Die Kontoauszugsdatei enthält eine Sammelbuchung ohne Einzelbeträge.");
        const auto parsed = amount(txAmount);
        if (!parsed)
            return Outcome<bool>::failure(parsed.error());
        BankEntry single = base;
        single.amountCents = parsed.value().cents;
        single.currency = parsed.value().currency;
        single.creditorReference = reference(tx);
        if (!base.entryReference.empty())
            single.entryReference = base.entryReference + "#" + std::to_string(i + 1);
        out.push_back(single);
    }
    return Outcome<bool>::success(true);
}

} // namespace

Entries parseCamt(std::string_view xml)
{
    if (xml.size() > kCamtMaxBytes)
        return Entries::failure("Die Kontoauszugsdatei ist größer als 20 MiB und wird nicht gelesen.");
    pugi::xml_document doc;
    // pugixml neither loads external entities nor expands DTD entities: a
    // hostile file cannot reach local files or blow up in memory.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed)
        return Entries::failure("Die Kontoauszugsdatei ist kein vollständiges XML (" + std::string(parsed.description()) +
                                ", Byte " + std::to_string(parsed.offset) + ").");
    const auto root = doc.document_element();
    const std::string ns = rootNamespace(root);
    const bool statement = ns.starts_with("urn:iso:std:iso:20022:tech:xsd:camt.053.");
    const bool notification = ns.starts_with("urn:iso:std:iso:20022:tech:xsd:camt.054.");
    if (localName(root) != "Document" || (!statement && !notification))
        return Entries::failure("Die Datei ist kein Kontoauszug im Format camt.053 oder camt.054.");

    const auto body = child(root, statement ? "BkToCstmrStmt" : "BkToCstmrDbtCdtNtfctn");
    if (!body)
        return Entries::failure("Die Datei ist kein Kontoauszug im Format camt.053 oder camt.054.");
    std::vector<BankEntry> entries;
    for (const auto& report : children(body, statement ? "Stmt" : "Ntfctn"))
        for (const auto& entry : children(report, "Ntry"))
            if (const auto read = readEntry(entry, entries); !read)
                return Entries::failure(read.error());
    return Entries::success(std::move(entries));
}

Entries readCamtFile(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return Entries::failure("Die Kontoauszugsdatei kann nicht gelesen werden: " + file.string());
    if (size > kCamtMaxBytes)
        return Entries::failure("Die Kontoauszugsdatei ist größer als 20 MiB und wird nicht gelesen.");
    std::ifstream in(file, std::ios::binary);
    std::string content(static_cast<std::size_t>(size), '\0');
    if (!in.read(content.data(), static_cast<std::streamsize>(size)))
        return Entries::failure("Die Kontoauszugsdatei kann nicht gelesen werden: " + file.string());
    return parseCamt(content);
}

std::vector<EntryMatch> matchBankEntries(std::span<const BankEntry> entries, std::span<const OpenOrder> openOrders,
                                         const std::set<std::string>& importedEntryReferences)
{
    std::map<std::string, const OpenOrder*> byReference;
    for (const auto& order : openOrders)
        byReference.emplace(normaliseCreditorReference(order.creditorReference), &order);
    std::set<std::string> seen;
    std::set<std::int64_t> paid;

    std::vector<EntryMatch> out;
    for (const auto& entry : entries) {
        EntryMatch match{entry};
        const bool known = !entry.entryReference.empty() && (importedEntryReferences.contains(entry.entryReference) ||
                                                             !seen.insert(entry.entryReference).second);
        const auto order = entry.creditorReference.empty() ? byReference.end() : byReference.find(entry.creditorReference);
        if (known) {
            match.verdict = EntryVerdict::AlreadyImported;
        } else if (entry.currency != "EUR") {
            match.verdict = EntryVerdict::WrongCurrency;
        } else if (order == byReference.end()) {
            match.verdict = EntryVerdict::UnknownReference;
        } else {
            match.orderId = order->second->id;
            if (paid.contains(order->second->id))
                match.verdict = EntryVerdict::OrderAlreadyPaid;
            else if (entry.amountCents < order->second->amountCents)
                match.verdict = EntryVerdict::Underpaid;
            else if (entry.amountCents > order->second->amountCents)
                match.verdict = EntryVerdict::Overpaid;
            else
                match.verdict = EntryVerdict::Paid;
            if (match.verdict == EntryVerdict::Paid)
                paid.insert(order->second->id);
        }
        out.push_back(std::move(match));
    }
    return out;
}

} // namespace zelvo::payments
