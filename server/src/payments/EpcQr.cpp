#include "payments/EpcQr.h"

#include <optional>

#include "payments/BankAccount.h"
#include "payments/CreditorReference.h"

namespace zelvo::payments {
namespace {

// Characters of a well-formed UTF-8 text without control characters (a line
// break in the name would shift every later line of the code), or none.
std::optional<std::size_t> printableCharacters(std::string_view text)
{
    std::size_t count = 0;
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
            return std::nullopt;
        }
        if (i + len > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029)
            return std::nullopt;
        i += len;
        ++count;
    }
    return count;
}

} // namespace

Outcome<std::string> epcPayload(const EpcTransfer& transfer)
{
    using Result = Outcome<std::string>;
    const auto nameLength = printableCharacters(transfer.beneficiaryName);
    if (!nameLength)
        return Result::failure("Der Name des Zahlungsempfängers enthält Steuerzeichen oder ungültiges UTF-8.");
    if (*nameLength == 0)
        return Result::failure("Der Name des Zahlungsempfängers fehlt.");
    if (*nameLength > kEpcMaxNameCharacters)
        return Result::failure("Der Name des Zahlungsempfängers hat " + std::to_string(*nameLength) +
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
        return Result::failure("Die Gläubigerreferenz „" + transfer.creditorReference + "“ ist keine gültige RF-Referenz.");

    std::string payload = "BCD\n002\n1\nSCT\n";
    payload += bic + "\n";
    payload += transfer.beneficiaryName + "\n";
    payload += iban.value() + "\n";
    payload += "EUR" + formatCents(transfer.amountCents) + "\n";
    payload += "\n"; // purpose
    payload += reference + "\n";
    // unstructured remittance: empty, the reference says it all
    if (payload.size() > kEpcMaxPayloadBytes)
        return Result::failure("Der GiroCode wäre länger als 331 Byte.");
    return Result::success(payload);
}

} // namespace zelvo::payments
