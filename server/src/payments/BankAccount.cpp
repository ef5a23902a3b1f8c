#include "payments/BankAccount.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Mod97.h"

namespace zelvo::payments {
namespace {

using detail::isUpperAlnum;

// IBAN lengths of the countries in the SEPA scheme (with the French overseas
// departments and territories that carry their own country code).
constexpr std::array<std::pair<std::string_view, std::size_t>, 50> kIbanLengths{{
    {"AD", 24}, {"AL", 28}, {"AT", 20}, {"AX", 18}, {"BE", 16}, {"BG", 22}, {"BL", 27}, {"CH", 21}, {"CY", 28},
    {"CZ", 24}, {"DE", 22}, {"DK", 18}, {"EE", 20}, {"ES", 24}, {"FI", 18}, {"FR", 27}, {"GB", 22}, {"GF", 27},
    {"GI", 23}, {"GP", 27}, {"GR", 27}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IS", 26}, {"IT", 27}, {"LI", 21},
    {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MF", 27}, {"MK", 19}, {"MQ", 27},
    {"MT", 31}, {"NL", 18}, {"NO", 15}, {"PL", 28}, {"PM", 27}, {"PT", 25}, {"RE", 27}, {"RO", 24}, {"SE", 24},
    {"SI", 19}, {"SK", 24}, {"SM", 27}, {"VA", 22}, {"YT", 27},
}};

std::string normalise(std::string_view input)
{
    std::string out;
    for (const char c : input)
        if (c != ' ')
            out += detail::upper(c);
    return out;
}

bool isLetter(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

Outcome<std::string> checkIban(std::string_view input)
{
    const std::string iban = normalise(input);
    if (iban.empty())
        return Outcome<std::string>::failure("Die IBAN fehlt.");
    if (!std::all_of(iban.begin(), iban.end(), isUpperAlnum))
        return Outcome<std::string>::failure("Die IBAN enthält andere Zeichen als Buchstaben und Ziffern.");
    if (iban.size() < 4 || !isLetter(iban[0]) || !isLetter(iban[1]))
        return Outcome<std::string>::failure("Die IBAN beginnt nicht mit einem Länderkennzeichen.");
    const std::string_view country(iban.data(), 2);
    const auto known = std::find_if(kIbanLengths.begin(), kIbanLengths.end(),
                                    [&](const auto& entry) { return entry.first == country; });
    if (known == kIbanLengths.end())
        return Outcome<std::string>::failure(
            "Die IBAN hat ein Länderkennzeichen außerhalb des SEPA-Raums: " + std::string(country) + ".");
    if (iban.size() != known->second)
        return Outcome<std::string>::failure("Eine IBAN aus " + std::string(country) + " hat " +
                                             std::to_string(known->second) + " Zeichen, diese hat " +
                                             std::to_string(iban.size()) + ".");
    if (iban[2] < '0' || iban[2] > '9' || iban[3] < '0' || iban[3] > '9')
        return Outcome<std::string>::failure("Die Prüfziffern der IBAN sind keine Ziffern.");
    if (detail::mod97(iban.substr(4) + iban.substr(0, 4)) != 1)
        return Outcome<std::string>::failure("Die Prüfziffern der IBAN stimmen nicht – bitte auf Tippfehler prüfen.");
    return Outcome<std::string>::success(iban);
}

Outcome<std::string> checkBic(std::string_view input)
{
    const std::string bic = normalise(input);
    if (bic.size() != 8 && bic.size() != 11)
        return Outcome<std::string>::failure("Eine BIC hat 8 oder 11 Zeichen, diese hat " + std::to_string(bic.size()) +
                                             ".");
    if (!std::all_of(bic.begin(), bic.begin() + 6, isLetter) || !std::all_of(bic.begin() + 6, bic.end(), isUpperAlnum))
        return Outcome<std::string>::failure(
            "Die BIC hat nicht die Form Bank (4 Buchstaben), Land (2 Buchstaben), Ort und Filiale (Buchstaben oder "
            "Ziffern).");
    return Outcome<std::string>::success(bic);
}

} // namespace zelvo::payments
