#include "payments/EpcQr.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "payments/BankAccount.h"
#include "payments/CreditorReference.h"

namespace zelvo::payments {
namespace {

// The characters a SEPA credit transfer carries in the beneficiary's name:
// the SEPA basic Latin set (a-z A-Z 0-9 / - ? : ( ) . , ' + and space) and
// the German banks' extension of it (Ä Ö Ü ä ö ü ß & * $ %). Anything else a
// bank may drop or replace on the way, and a line break would shift every
// later line of the code.
bool isSepaCharacter(char32_t cp)
{
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
        return true;
    for (const char32_t allowed : std::u32string_view(U"/-?:().,'+ ÄÖÜäöüß&*$%"))
        if (cp == allowed)
            return true;
    return false;
}

struct NameCheck {
    std::size_t characters = 0;
    std::string refused; // the first character outside the set, as UTF-8; "\xFF" style for broken bytes
    bool brokenUtf8 = false;
};

NameCheck checkName(std::string_view text)
{
    NameCheck check;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            check.brokenUtf8 = true;
            return check;
        }
        if (i + len > text.size()) {
            check.brokenUtf8 = true;
            return check;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                check.brokenUtf8 = true;
                return check;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            check.brokenUtf8 = true;
            return check;
        }
        if (check.refused.empty() && !isSepaCharacter(cp)) {
            if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X", unsigned(cp));
                check.refused = code;
            } else {
                check.refused = "„" + std::string(text.substr(i, len)) + "“";
            }
        }
        i += len;
        ++check.characters;
    }
    return check;
}

} // namespace

Outcome<std::string> epcPayload(const EpcTransfer& transfer)
{
    using Result = Outcome<std::string>;
    const NameCheck name = checkName(transfer.beneficiaryName);
    if (name.brokenUtf8)
        return Result::failure("Der Name des Zahlungsempfängers ist kein gültiges UTF-8.");
    if (name.characters == 0)
        return Result::failure("Der Name des Zahlungsempfängers fehlt.");
    if (!name.refused.empty())
        return Result::failure("Der Name des Zahlungsempfängers enthält " + name.refused +
                               ", das nicht zum SEPA-Zeichensatz gehört (erlaubt: A–Z, a–z, 0–9, Leerzeichen, "
                               "/ - ? : ( ) . , ' + sowie Ä Ö Ü ä ö ü ß & * $ %).");
    if (name.characters > kEpcMaxNameCharacters)
        return Result::failure("Der Name des Zahlungsempfängers hat " + std::to_string(name.characters) +
                               " Zeichen, erlaubt sind 70.");
    const auto iban = checkIban(transfer.iban);
    if (!iban)
        return Result::failure(iban.error());
    std::string bic;
    if (!transfer.bic.empty()) {
        const auto checked = checkBic(transfer.bic);
        if (!checked)
            return Result::failure(checked.error());
        bic = checked.value();
    }
    if (transfer.amountCents < 1 || transfer.amountCents > 99'999'999'999)
        return Result::failure("Der Betrag muss zwischen 0.01 und 999999999.99 EUR liegen.");
    const std::string reference = normaliseCreditorReference(transfer.creditorReference);
    if (!isValidCreditorReference(reference))
        return Result::failure("Die Gläubigerreferenz „" + transfer.creditorReference +
                               "“ ist keine gültige RF-Referenz.");

    std::string payload = "BCD\n002\n1\nSCT\n";
    payload += bic + "\n";
    payload += transfer.beneficiaryName + "\n";
    payload += iban.value() + "\n";
    payload += "EUR" + formatCents(transfer.amountCents) + "\n";
    payload += "\n"; // purpose
    // The reference is the last element given: no line feed follows it, as
    // the guideline has it (the unstructured remittance and the note to the
    // payer are left out, not sent empty).
    payload += reference;
    if (payload.size() > kEpcMaxPayloadBytes)
        return Result::failure("Der GiroCode wäre länger als 331 Byte.");
    return Result::success(payload);
}

} // namespace zelvo::payments
