#pragma once
// Card payment through SumUp's hosted checkout: the server creates the
// checkout, the app shows it, and the server asks SumUp whether it was paid.
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "payments/HttpTimeouts.h"
#include "payments/Money.h"
#include "payments/Outcome.h"

namespace zelvo::payments {

enum class CheckoutStatus { Pending, Paid, Failed, Expired };

struct CheckoutRequest {
    Cents amountCents = 0;
    std::string checkoutReference; // unique per order; SumUp refuses a repeat (409 DUPLICATED_CHECKOUT)
    std::string merchantCode;
    // Seconds since the epoch after which the provider takes no payment for
    // it ("valid_until"); 0: none. Our side gives it up at the same moment.
    std::int64_t validUntilSec = 0;
};

struct Checkout {
    std::string id;
    CheckoutStatus status = CheckoutStatus::Pending;
    std::string checkoutReference;
};

class CardCheckout {
public:
    virtual ~CardCheckout() = default;
    virtual Outcome<Checkout> create(const CheckoutRequest& request) = 0;
    // Anything but a clear answer from the provider is a failure, never Paid.
    virtual Outcome<CheckoutStatus> status(const std::string& checkoutId) = 0;
    // The checkout made with this reference, if the provider has one: after a
    // create that timed out (but was made) or was refused as a duplicate.
    virtual Outcome<std::optional<Checkout>> findByReference(const std::string& checkoutReference) = 0;
};

// "2027-01-04T15:30:00Z"
std::string isoUtc(std::int64_t seconds);

// The API key file must belong to nobody but its owner (no group or other
// permission bits); the key is its content without surrounding white space.
Outcome<std::string> readSumUpApiKey(const std::filesystem::path& path);

// `baseUrl` e.g. "https://api.sumup.com"; the key goes only into the
// Authorization header and into no message.
std::unique_ptr<CardCheckout> makeSumUpCheckout(std::string baseUrl, std::string apiKey, HttpTimeouts timeouts = {});

} // namespace zelvo::payments
