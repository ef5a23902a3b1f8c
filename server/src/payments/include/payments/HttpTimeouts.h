#pragma once
#include <chrono>

namespace zelvo::payments {

// Every outside call is bounded: a payment provider that hangs must not hold
// an order handler or a worker.
struct HttpTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds total{10000};
};

} // namespace zelvo::payments
