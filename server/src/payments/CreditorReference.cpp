#include "payments/CreditorReference.h"

#include <sodium.h>
#include <stdexcept>
#include <vector>

#include "Mod97.h"

namespace zelvo::payments {

using detail::isUpperAlnum;

std::string normaliseCreditorReference(std::string_view reference)
{
    std::string out;
    for (const char c : reference)
        if (c != ' ')
            out += detail::upper(c);
    return out;
}

std::optional<std::string> creditorReferenceCheckDigits(std::string_view body)
{
    const std::string normal = normaliseCreditorReference(body);
    if (normal.empty() || normal.size() > 21)
        return std::nullopt;
    for (const char c : normal)
        if (!isUpperAlnum(c))
            return std::nullopt;
    const int check = 98 - detail::mod97(normal + "RF00");
    return std::string{static_cast<char>('0' + check / 10), static_cast<char>('0' + check % 10)};
}

bool isValidCreditorReference(std::string_view reference)
{
    const std::string ref = normaliseCreditorReference(reference);
    if (ref.size() < 5 || ref.size() > 25 || ref[0] != 'R' || ref[1] != 'F')
        return false;
    for (const char c : ref)
        if (!isUpperAlnum(c))
            return false;
    if (ref[2] < '0' || ref[2] > '9' || ref[3] < '0' || ref[3] > '9')
        return false;
    return detail::mod97(ref.substr(4) + ref.substr(0, 4)) == 1;
}

namespace {
constexpr std::string_view kPrefixLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
}

std::string creditorReferenceForOrder(std::string_view standPrefix, std::int64_t orderId)
{
    if (orderId <= 0)
        throw std::invalid_argument("creditorReferenceForOrder: order id must be positive");
    if (standPrefix.size() > kStandPrefixLetters ||
        standPrefix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos)
        throw std::invalid_argument("creditorReferenceForOrder: the stand prefix must be up to 4 letters A-Z");
    // 4 letters + at most 19 digits would pass 21; an id that long is no
    // order of a market stand.
    const std::string body = std::string(standPrefix) + std::to_string(orderId);
    const auto check = creditorReferenceCheckDigits(body);
    if (!check)
        throw std::invalid_argument("creditorReferenceForOrder: order id too long for a reference");
    return "RF" + *check + body;
}

std::string creditorReferenceForOrder(std::int64_t orderId) { return creditorReferenceForOrder("", orderId); }

std::string makeStandReferencePrefix()
{
    std::string out;
    for (std::size_t i = 0; i < kStandPrefixLetters; ++i)
        out += kPrefixLetters[randombytes_uniform(static_cast<std::uint32_t>(kPrefixLetters.size()))];
    return out;
}

std::optional<std::string> findCreditorReference(std::string_view text)
{
    const auto alnumAt = [&](std::size_t i) { return i < text.size() && isUpperAlnum(detail::upper(text[i])); };
    for (std::size_t start = 0; start + 1 < text.size(); ++start) {
        if (detail::upper(text[start]) != 'R' || detail::upper(text[start + 1]) != 'F')
            continue;
        if (start > 0 && alnumAt(start - 1))
            continue;
        // Groups of letters/digits separated by single spaces.
        std::vector<std::string> groups;
        std::size_t i = start;
        while (alnumAt(i)) {
            std::string group;
            while (alnumAt(i))
                group += detail::upper(text[i++]);
            groups.push_back(group);
            if (i + 1 < text.size() && text[i] == ' ' && alnumAt(i + 1))
                ++i;
            else
                break;
        }
        if (isValidCreditorReference(groups.front()))
            return groups.front();
        // The printed form: groups of four, only the last may be shorter. Of
        // the valid prefixes the longest wins ("RF18 5390 0754 7034 Danke").
        std::string joined;
        std::optional<std::string> best;
        for (const auto& group : groups) {
            if (group.size() > 4)
                break;
            joined += group;
            if (joined.size() > 25)
                break;
            if (isValidCreditorReference(joined))
                best = joined;
            if (group.size() < 4)
                break;
        }
        if (best)
            return best;
    }
    return std::nullopt;
}

} // namespace zelvo::payments
