// What the operator commands print of visitor-typed text.
#include "cli/TerminalText.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalText, EscapesWhatCouldSteerOrDisguiseAndKeepsTheRest)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Ännchen Müller 🎄 – „Hallo“", "Ännchen Müller 🎄 – „Hallo“"},
        {"a\tb\nc\x1b[2Jd\x7f", "a\\u{0009}b\\u{000A}c\\u{001B}[2Jd\\u{007F}"},
        // C1 controls: CSI and OSC as UTF-8 and as lone bytes.
        {"x\xc2\x9b"
         "31my\xc2\x9d"
         "0;t\xc2\x9c",
         "x\\u{009B}31my\\u{009D}0;t\\u{009C}"},
        {"\x9b\x9d\xff", "\\x9B\\x9D\\xFF"},
        // Direction changes and invisible marks.
        {"gpj.\xe2\x80\xae"
         "exe",
         "gpj.\\u{202E}exe"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xd8\x9c\xef\xbb\xbf\xe2\x80\x8b",
         "\\u{200E}\\u{200F}\\u{202A}\\u{2066}\\u{2069}\\u{061C}\\u{FEFF}\\u{200B}"},
        {"line\xe2\x80\xa8two", "line\\u{2028}two"},
        // Overlong, truncated and surrogate encodings are bytes, not text.
        {"\xc0\xaf\xe2\x80", "\\xC0\\xAF\\xE2\\x80"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        // A typed escape cannot pass for one of ours.
        {"\\u{202E}", "\\\\u{202E}"},
        {std::string("a\0b", 3), "a\\u{0000}b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelvo::terminalSafe(c.in), c.out) << c.in;
}

} // namespace
