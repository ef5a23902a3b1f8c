#pragma once

#include <string>

namespace zelvo {

// Visitor-typed text on the operator's terminal: every control character (C0,
// DEL, C1 such as U+009B CSI), every direction-changing or invisible format
// character (U+061C, U+200B–U+200F, U+202A–U+202E, U+2066–U+2069, U+2028/9,
// U+FEFF) and every byte that is not UTF-8 is shown as an escape (\u{202E},
// \x9B), and a backslash as "\\", so nothing typed can steer the terminal
// or pose as something else.
std::string terminalSafe(const std::string& s);

} // namespace zelvo
