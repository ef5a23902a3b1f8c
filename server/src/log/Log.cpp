#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zelvo::log {
namespace {

// One write per line: a line from one thread is never cut into another's.
void writeLine(const std::string& line)
{
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // a lost log line fails nothing
    }
}

bool underJournal() { return std::getenv("JOURNAL_STREAM") != nullptr; }

} // namespace

std::string_view categoryName(Category category)
{
    switch (category) {
    case Category::Server:
        return "server";
    case Category::Http:
        return "http";
    case Category::Store:
        return "store";
    case Category::Cards:
        return "cards";
    case Category::Payments:
        return "payments";
    case Category::Gallery:
        return "gallery";
    case Category::Housekeeping:
        return "housekeeping";
    }
    return "server";
}

void write(Level level, Category category, std::string_view text)
{
    std::string line;
    if (underJournal())
        line += "<" + std::to_string(int(level)) + ">";
    line += "zelvo-server: ";
    if (category != Category::Server) {
        line += categoryName(category);
        line += ": ";
    }
    // A newline inside the text would start a second journal entry.
    for (const char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    writeLine(line);
}

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

void say(std::string_view text)
{
    std::string line(text);
    line += '\n';
    writeLine(line);
}

void access(std::string_view line) { writeLine(std::string(line)); }

} // namespace zelvo::log
