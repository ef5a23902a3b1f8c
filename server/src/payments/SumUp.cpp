#include "payments/SumUp.h"

#include <algorithm>
#include <ctime>
#include <curl/curl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "Http.h"

namespace zelvo::payments {
namespace {

using nlohmann::json;

const std::string kService = "SumUp";

// Checkout ids go into the URL path: only the characters SumUp uses.
bool isSafeId(const std::string& id)
{
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<CheckoutStatus> statusFromText(const json& body)
{
    const auto status = body.find("status");
    if (status == body.end() || !status->is_string())
        return std::nullopt;
    const auto& text = status->get_ref<const std::string&>();
    if (text == "PENDING")
        return CheckoutStatus::Pending;
    if (text == "PAID")
        return CheckoutStatus::Paid;
    if (text == "FAILED")
        return CheckoutStatus::Failed;
    if (text == "EXPIRED")
        return CheckoutStatus::Expired;
    return std::nullopt;
}

std::string refusal(const detail::HttpAnswer& answer)
{
    std::string message = kService + " lehnt ab (HTTP-Status " + std::to_string(answer.status);
    const json body = json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("error_code") && body["error_code"].is_string())
        message += ", " + body["error_code"].get<std::string>().substr(0, 80);
    return message + ").";
}

class SumUpCheckout final : public CardCheckout {
public:
    SumUpCheckout(std::string baseUrl, std::string apiKey, HttpTimeouts timeouts)
        : base_(std::move(baseUrl)), authorization_("Authorization: Bearer " + std::move(apiKey)), timeouts_(timeouts)
    {
        while (!base_.empty() && base_.back() == '/')
            base_.pop_back();
    }

    Outcome<Checkout> create(const CheckoutRequest& request) override
    {
        if (request.amountCents <= 0)
            return Outcome<Checkout>::failure("Der Betrag einer Kartenzahlung muss positiv sein.");
        // The amount is written from cents as a decimal literal: a JSON double
        // built from a binary fraction could bill 12.499999.
        const std::string body = "{\"amount\":" + formatCents(request.amountCents) + ",\"currency\":\"EUR\"" +
            ",\"checkout_reference\":" + json(request.checkoutReference).dump() +
            ",\"merchant_code\":" + json(request.merchantCode).dump() +
            (request.validUntilSec > 0 ? ",\"valid_until\":\"" + isoUtc(request.validUntilSec) + "\"" : "") + "}";
        const auto answer =
            detail::httpExchange(kService, "POST", base_ + "/v0.1/checkouts", headers(true), body, timeouts_);
        if (!answer)
            return Outcome<Checkout>::failure(answer.error());
        if (answer.value().status != 200 && answer.value().status != 201)
            return Outcome<Checkout>::failure(refusal(answer.value()));
        const json reply = json::parse(answer.value().body, nullptr, false);
        if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string() ||
            !isSafeId(reply["id"].get<std::string>()))
            return Outcome<Checkout>::failure(kService + ": unverständliche Antwort.");
        Checkout checkout;
        checkout.id = reply["id"].get<std::string>();
        checkout.status = statusFromText(reply).value_or(CheckoutStatus::Pending);
        return Outcome<Checkout>::success(std::move(checkout));
    }

    Outcome<CheckoutStatus> status(const std::string& checkoutId) override
    {
        if (!isSafeId(checkoutId))
            return Outcome<CheckoutStatus>::failure("Die Checkout-ID enthält unzulässige Zeichen.");
        const auto answer = detail::httpExchange(kService, "GET", base_ + "/v0.1/checkouts/" + checkoutId,
                                                 headers(false), {}, timeouts_);
        if (!answer)
            return Outcome<CheckoutStatus>::failure(answer.error());
        if (answer.value().status != 200)
            return Outcome<CheckoutStatus>::failure(refusal(answer.value()));
        const json reply = json::parse(answer.value().body, nullptr, false);
        const auto status = reply.is_object() ? statusFromText(reply) : std::nullopt;
        // An answer about another checkout says nothing about this one.
        if (!status || (reply.contains("id") && reply["id"] != checkoutId))
            return Outcome<CheckoutStatus>::failure(kService + ": unverständliche Antwort.");
        return Outcome<CheckoutStatus>::success(*status);
    }

    Outcome<std::optional<Checkout>> findByReference(const std::string& reference) override
    {
        using Result = Outcome<std::optional<Checkout>>;
        char* escaped = curl_easy_escape(nullptr, reference.c_str(), int(reference.size()));
        if (!escaped)
            return Result::failure(kService + ": Referenz nicht darstellbar.");
        const std::string url = base_ + "/v0.1/checkouts?checkout_reference=" + escaped;
        curl_free(escaped);
        const auto answer = detail::httpExchange(kService, "GET", url, headers(false), {}, timeouts_);
        if (!answer)
            return Result::failure(answer.error());
        if (answer.value().status != 200)
            return Result::failure(refusal(answer.value()));
        const json reply = json::parse(answer.value().body, nullptr, false);
        if (!reply.is_array())
            return Result::failure(kService + ": unverständliche Antwort.");
        // The list is filtered by the provider; a checkout of another
        // reference in it is still not ours. A pending one wins over others.
        std::optional<Checkout> found;
        for (const auto& item : reply) {
            if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
                !isSafeId(item["id"].get<std::string>()) || item.value("checkout_reference", json()) != reference)
                continue;
            Checkout c{item["id"].get<std::string>(), statusFromText(item).value_or(CheckoutStatus::Pending),
                       reference};
            if (!found || (found->status != CheckoutStatus::Pending && c.status == CheckoutStatus::Pending))
                found = c;
        }
        return Result::success(found);
    }

private:
    std::vector<std::string> headers(bool withBody) const
    {
        std::vector<std::string> list{authorization_, "Accept: application/json"};
        if (withBody)
            list.emplace_back("Content-Type: application/json");
        return list;
    }

    std::string base_;
    std::string authorization_;
    HttpTimeouts timeouts_;
};

} // namespace

std::string isoUtc(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Outcome<std::string> readSumUpApiKey(const std::filesystem::path& path)
{
    using Result = Outcome<std::string>;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Result::failure("Die SumUp-Schlüsseldatei " + path.string() + " fehlt oder ist keine Datei.");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Result::failure("Die SumUp-Schlüsseldatei " + path.string() +
                               " darf nur für ihren Eigentümer lesbar sein (chmod 600).");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in)
        return Result::failure("Die SumUp-Schlüsseldatei " + path.string() + " kann nicht gelesen werden.");
    std::string key = content.str();
    const auto first = key.find_first_not_of(" \t\r\n");
    key = first == std::string::npos ? std::string{} : key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
    if (key.empty())
        return Result::failure("Die SumUp-Schlüsseldatei " + path.string() + " ist leer.");
    // The key becomes a header line: a line break in it would add headers.
    if (!std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7F; }))
        return Result::failure("Die SumUp-Schlüsseldatei " + path.string() +
                               " enthält mehr als einen Schlüssel oder Steuerzeichen.");
    return Result::success(std::move(key));
}

std::unique_ptr<CardCheckout> makeSumUpCheckout(std::string baseUrl, std::string apiKey, HttpTimeouts timeouts)
{
    return std::make_unique<SumUpCheckout>(std::move(baseUrl), std::move(apiKey), timeouts);
}

} // namespace zelvo::payments
