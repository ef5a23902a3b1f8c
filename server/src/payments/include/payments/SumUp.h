#pragma once
// Card payment through SumUp's hosted checkout: the server creates the
// checkout, the app shows it, and the server asks SumUp whether it was paid.
#include <filesystem>
#include <memory>
#include <string>

#include "payments/HttpTimeouts.h"
#include "payments/Money.h"
#include "payments/Outcome.h"

namespace zelvo::payments {

enum class CheckoutStatus { Pending, Paid, Failed };

struct CheckoutRequest {
    Cents amountCents = 0;
    std::string checkoutReference; // unique per order; SumUp refuses a repeat
    std::string merchantCode;
};

struct Checkout {
    std::string id;
    CheckoutStatus status = CheckoutStatus::Pending;
};

class CardCheckout {
public:
    virtual ~CardCheckout() = default;
    virtual Outcome<Checkout> create(const CheckoutRequest& request) = 0;
    // Anything but a clear answer from the provider is a failure, never Paid.
    virtual Outcome<CheckoutStatus> status(const std::string& checkoutId) = 0;
};

// The API key file must belong to nobody but its owner (no group or other
// permission bits); the key is its content without surrounding white space.
Outcome<std::string> readSumUpApiKey(const std::filesystem::path& path);

// `baseUrl` e.g. "https://api.sumup.com"; the key goes only into the
// Authorization header and into no message.
std::unique_ptr<CardCheckout> makeSumUpCheckout(std::string baseUrl, std::string apiKey, HttpTimeouts timeouts = {});

} // namespace zelvo::payments
