// Answers the reference and IBAN questions of stdnum_check.py on standard
// output, one line per line read: the check against python-stdnum needs our
// code's own answers, not a copy of its rules in Python.
//   prefix            -> a new stand prefix
//   ref PREFIX ID     -> creditorReferenceForOrder(PREFIX, ID) ("-" for no prefix)
//   valid TEXT        -> isValidCreditorReference: "yes" / "no"
//   find TEXT         -> findCreditorReference, or "-"
//   iban TEXT         -> checkIban: the electronic form, or "bad"
#include <iostream>
#include <string>

#include "payments/BankAccount.h"
#include "payments/CreditorReference.h"

using namespace zelvo::payments;

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "prefix") {
            std::cout << makeStandReferencePrefix() << "\n";
        } else if (verb == "ref") {
            const auto gap = rest.find(' ');
            const std::string prefix = rest.substr(0, gap);
            std::cout << creditorReferenceForOrder(prefix == "-" ? "" : prefix, std::stoll(rest.substr(gap + 1)))
                      << "\n";
        } else if (verb == "valid") {
            std::cout << (isValidCreditorReference(rest) ? "yes" : "no") << "\n";
        } else if (verb == "find") {
            std::cout << findCreditorReference(rest).value_or("-") << "\n";
        } else if (verb == "iban") {
            const auto iban = checkIban(rest);
            std::cout << (iban ? iban.value() : std::string("bad")) << "\n";
        } else {
            std::cout << "?\n";
        }
    }
    return 0;
}
