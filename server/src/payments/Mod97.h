#pragma once
// ISO 7064 mod 97-10 over letters and digits (A = 10 … Z = 35), shared by the
// IBAN and the creditor reference. Characters must be A-Z or 0-9.
#include <string_view>

namespace zelvo::payments::detail {

inline int mod97(std::string_view text)
{
    int rest = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            rest = (rest * 10 + (c - '0')) % 97;
        } else {
            const int v = c - 'A' + 10;
            rest = (rest * 100 + v) % 97;
        }
    }
    return rest;
}

inline bool isUpperAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace zelvo::payments::detail
