#include "payments/SumUp.h"

#include <algorithm>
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
    if (text == "FAILED" || text == "EXPIRED")
        return CheckoutStatus::Failed;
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
                                 ",\"merchant_code\":" + json(request.merchantCode).dump() + "}";
        const auto answer = detail::httpExchange(kService, "POST", base_ + "/v0.1/checkouts", headers(true), body, timeouts_);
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
        const auto answer =
            detail::httpExchange(kService, "GET", base_ + "/v0.1/checkouts/" + checkoutId, headers(false), {}, timeouts_);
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
