#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelvo {

// Splits a query string or an application/x-www-form-urlencoded body into its
// pairs, in order, and hands each on decoded: '+' is a space, %XX the byte XX
// (so a value may hold NUL; the caller decides about that). It reads as
// libmicrohttpd read query strings, which the app and the web pages were
// written against:
//   - '&' alone separates pairs; ';' is part of the text.
//   - A key without '=' has the empty value; only the first '=' separates, so
//     "a=b=c" is a = "b=c"; "=v" is the empty key with "v".
//   - A '%' not followed by two hex digits stays as it is ("%zz", a trailing
//     "%", "%4").
//   - Repeated keys are all handed on; which one counts is the caller's call.
// Where we differ: empty pieces ("&&", a leading '&') are skipped, where
// libmicrohttpd's query parsing made a pair of the empty key from them. Its
// form-body parser differed from its own query parsing (it dropped a trailing
// incomplete escape and refused "a=b=c"); bodies now read like queries.
// Returns false only when `out` does, which stops the parsing.
bool parseUrlEncoded(std::string_view text, const std::function<bool(std::string key, std::string value)>& out);

// The path as the router sees it: %XX decoded ('+' stays, it is a space
// only in a query), as libmicrohttpd handed it over.
void decodePath(std::string_view in, std::string& out);

} // namespace zelvo
