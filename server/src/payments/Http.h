#pragma once
// The one place that talks HTTP to payment providers: bounded in time and in
// answer size, no redirects (a redirect must not carry a key elsewhere).
#include <string>
#include <vector>

#include "payments/HttpTimeouts.h"
#include "payments/Outcome.h"

namespace zelvo::payments::detail {

inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// `headers` as "Name: value". A transport failure is a German message that
// names `service` and says what happened, never what was sent.
Outcome<HttpAnswer> httpExchange(const std::string& service, const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers, const std::string& body,
                                 const HttpTimeouts& timeouts);

} // namespace zelvo::payments::detail
