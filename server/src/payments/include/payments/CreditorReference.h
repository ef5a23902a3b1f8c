#pragma once
// ISO 11649 structured creditor references ("RF" + 2 check digits + up to 21
// letters/digits). The reference carries the order into the bank statement,
// so that a transfer can be matched without reading free text.
#include <cstddef>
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

// The order's reference: the stand's prefix and the decimal order id behind
// the check digits ("RF47 KQXT 12"). Order ids restart in every data folder;
// the prefix, made once per data folder (makeStandReferencePrefix), keeps a
// late transfer for another stand's or last season's order 12 from paying
// this one. The id must be > 0 and the prefix 0 to 4 letters A-Z;
// std::invalid_argument otherwise.
std::string creditorReferenceForOrder(std::string_view standPrefix, std::int64_t orderId);
// The form of orders placed before stands had a prefix ("RF3442" for 42):
// those orders keep it, and it keeps matching them.
std::string creditorReferenceForOrder(std::int64_t orderId);

inline constexpr std::size_t kStandPrefixLetters = 4;
// Four random letters without I and O (read as 1 and 0 when typed).
std::string makeStandReferencePrefix();

// A valid reference inside free remittance text, written in one piece
// ("RF18539007547034") or in the printed groups of four
// ("RF18 5390 0754 7034"); case is ignored. The normalised form, or none.
std::optional<std::string> findCreditorReference(std::string_view text);

} // namespace zelvo::payments
