#include "area/TypedText.h"

#include <glib.h>

#include <cstdio>

namespace zelvo {

namespace {

bool isTag(gunichar c) { return c >= 0xE0020 && c <= 0xE007F; }

std::string codeName(gunichar c)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", unsigned(c));
    return buf;
}

} // namespace

std::optional<std::string> typedTextProblem(std::string_view text, std::string_view fieldLabel, LineBreaks breaks)
{
    const std::string label(fieldLabel);
    const char* end = nullptr;
    if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), &end))
        return "„" + label + "“ enthält Zeichen, die kein gültiger Text sind.";
    gunichar previous = 0;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const gunichar before = previous;
        previous = c;
        if (breaks == LineBreaks::allowed) {
            if (c == '\n')
                continue;
            if (c == '\r' && p + 1 < text.data() + text.size() && p[1] == '\n')
                continue;
        }
        if (c == 0x200C || c == 0x200D)
            continue;
        // A subdivision flag: black flag, tag letters, cancel tag.
        if (isTag(c) && (before == 0x1F3F4 || isTag(before)))
            continue;
        switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            if (c == '\n' || c == '\r')
                return "„" + label + "“ darf keinen Zeilenumbruch enthalten.";
            if (c == '\t')
                return "„" + label + "“ darf keinen Tabulator enthalten.";
            return "„" + label + "“ enthält ein unsichtbares Steuer- oder Formatzeichen (" + codeName(c) +
                "). Bitte ohne dieses Zeichen eingeben.";
        default:
            break;
        }
    }
    return std::nullopt;
}

bool isUtf8(std::string_view text)
{
    return g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool isGermanPostalCode(std::string_view zip)
{
    if (zip.size() != 5)
        return false;
    for (char c : zip) {
        if (c < '0' || c > '9')
            return false;
    }
    // Codes run from 01001 to 99998; 00xxx is given to no place.
    return !(zip[0] == '0' && zip[1] == '0');
}

} // namespace zelvo
