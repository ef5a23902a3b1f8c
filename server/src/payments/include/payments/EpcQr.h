#pragma once
// The text of an EPC GiroCode (EPC069-12, version 002, UTF-8, SEPA credit
// transfer) that banking apps read to fill in a transfer.
#include <cstddef>
#include <string>

#include "payments/Money.h"
#include "payments/Outcome.h"

namespace zelvo::payments {

inline constexpr std::size_t kEpcMaxPayloadBytes = 331;
inline constexpr std::size_t kEpcMaxNameCharacters = 70;

struct EpcTransfer {
    std::string beneficiaryName;   // UTF-8, 1..70 characters, no line breaks
    std::string iban;              // as configured; checked and normalised here
    std::string bic;               // empty when the bank is reached by IBAN alone
    Cents amountCents = 0;         // 1 .. 99999999999
    std::string creditorReference; // ISO 11649, e.g. creditorReferenceForOrder()
};

// The payload: eleven elements joined by LF, purpose and unstructured
// remittance empty (so the text ends with the reference and one LF). A
// failure names the field in German.
Outcome<std::string> epcPayload(const EpcTransfer& transfer);

} // namespace zelvo::payments
