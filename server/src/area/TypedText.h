#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// The one rule for text a person types into a field of ours (an address, a
// greeting, a name, a device name, a request form). Such text ends up on a
// printed card, an operator's screen or a display: control and format
// characters in it would print as boxes, break a line where the form has
// none, or turn the text around (U+202E), so they are refused, never
// stripped behind the visitor's back.
//
// Refused: bytes that are not UTF-8; C0 and C1 controls (Cc); format
// characters (Cf: direction marks and overrides, invisible separators, the
// byte order mark, soft hyphens); U+2028 and U+2029. Kept, because scripts and
// emoji need them: the zero-width joiner and non-joiner (Persian, Indic
// scripts, emoji families) and the tag characters that spell a subdivision
// flag right after U+1F3F4 (🏴󠁧󠁢󠁳󠁣󠁴󠁿).
enum class LineBreaks {
    refused, // a one-line field
    allowed, // "\n" and "\r\n" (the greeting); a lone "\r" is still refused
};

// The German sentence to answer with (status 400), naming the field and the
// first offending character as U+XXXX; nothing when the text is fine.
std::optional<std::string> typedTextProblem(std::string_view text, std::string_view fieldLabel,
                                            LineBreaks breaks = LineBreaks::refused);

// Whether the bytes are UTF-8 (no NUL): the part of the rule that makes a
// request malformed rather than a text to correct.
bool isUtf8(std::string_view text);

// A German postal code: five digits, and not 00000 (no code starts with 00).
bool isGermanPostalCode(std::string_view zip);

} // namespace zelvo
