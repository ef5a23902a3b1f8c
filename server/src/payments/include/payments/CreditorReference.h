#pragma once
// ISO 11649 structured creditor references ("RF" + 2 check digits + up to 21
// letters/digits). The reference carries the order into the bank statement,
// so that a transfer can be matched without reading free text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::payments {

// The two check digits for `body` (1 to 21 letters/digits, any case), or
// none when the body cannot be part of a reference.
std::optional<std::string> creditorReferenceCheckDigits(std::string_view body);

// Upper case, spaces removed: the form references are compared in.
std::string normaliseCreditorReference(std::string_view reference);

// True for a well-formed reference with correct check digits (after
// normalisation).
bool isValidCreditorReference(std::string_view reference);

// The order's reference: the decimal order id behind the check digits, so it
// is unique per order and readable on a bank statement. The id must be > 0;
// std::invalid_argument otherwise.
std::string creditorReferenceForOrder(std::int64_t orderId);

// A valid reference inside free remittance text, written in one piece
// ("RF18539007547034") or in the printed groups of four
// ("RF18 5390 0754 7034"); case is ignored. The normalised form, or none.
std::optional<std::string> findCreditorReference(std::string_view text);

} // namespace zelvo::payments
