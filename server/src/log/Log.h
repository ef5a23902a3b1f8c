#pragma once
// The server's one way to write to standard error: one line per call, so
// journald keeps each as one entry. Under systemd (JOURNAL_STREAM set) a
// line starts with its syslog priority ("<3>"), which journald reads as the
// entry's level. Callers pass no secrets: no tokens, PINs, visitors'
// addresses or what visitors typed.
#include <string>
#include <string_view>

namespace zelvo::log {

enum class Level { Error = 3, Warning = 4, Info = 6 };

// What a line is about; it is named in the line ("zelvo-server: cards: …").
enum class Category { Server, Http, Store, Cards, Payments, Gallery, Housekeeping };

std::string_view categoryName(Category category);

// "zelvo-server: CATEGORY: TEXT" (the server category is not named).
void write(Level level, Category category, std::string_view text);

inline void error(Category category, std::string_view text) { write(Level::Error, category, text); }
inline void warning(Category category, std::string_view text) { write(Level::Warning, category, text); }
inline void info(Category category, std::string_view text) { write(Level::Info, category, text); }

// printf-style text for the calls above.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A command's answer to the operator at the terminal, as it is, unprefixed.
void say(std::string_view text);

// An access-log line, written as it is with one write(2): the HTTP workers
// must not queue on stdio's lock.
void access(std::string_view line);

} // namespace zelvo::log
