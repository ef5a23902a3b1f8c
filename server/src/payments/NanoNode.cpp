#include <nlohmann/json.hpp>

#include "Http.h"
#include "payments/Nano.h"

namespace zelvo::payments {
namespace {

using Blocks = Outcome<std::vector<NanoBlock>>;
using nlohmann::json;

const std::string kService = "Nano-Knoten";

// A field that should be text; anything else reads as empty, so that a
// wrongly typed answer is refused by the caller's checks instead of throwing.
std::string textField(const json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

class CurlNanoNode final : public NanoNode {
public:
    CurlNanoNode(std::string url, HttpTimeouts timeouts, bool legacyPending)
        : url_(std::move(url)), timeouts_(timeouts), legacyPending_(legacyPending)
    {
    }

    Blocks receivable(const std::string& account, unsigned count, NanoRaw threshold) override
    {
        // The node wants numbers and flags as strings.
        json request = {{"action", legacyPending_ ? "pending" : "receivable"},
                        {"account", account},
                        {"count", std::to_string(count)},
                        {"source", "true"},
                        {"sorting", "true"}};
        if (threshold > 0)
            request["threshold"] = nanoRawToString(threshold);
        const auto answer = call(request);
        if (!answer)
            return Blocks::failure(answer.error());
        const json& blocks = answer.value().contains("blocks") ? answer.value()["blocks"] : json();
        std::vector<NanoBlock> out;
        // A node with nothing receivable answers "blocks": "".
        if (blocks.is_string() && blocks.get_ref<const std::string&>().empty())
            return Blocks::success(std::move(out));
        if (!blocks.is_object())
            return garbage();
        for (const auto& [hash, info] : blocks.items()) {
            NanoBlock block;
            block.hash = hash;
            block.ownHash = hash;
            const json* amount = &info;
            if (info.is_object()) {
                amount = info.contains("amount") ? &info["amount"] : nullptr;
                block.sourceAccount = textField(info, "source");
            }
            const auto raw =
                amount && amount->is_string() ? parseNanoRaw(amount->get_ref<const std::string&>()) : std::nullopt;
            if (!raw)
                return garbage();
            block.amountRaw = *raw;
            out.push_back(std::move(block));
        }
        return Blocks::success(std::move(out));
    }

    Outcome<HistoryPage> history(const std::string& account, unsigned count, const std::string& head) override
    {
        using Page = Outcome<HistoryPage>;
        // Raw mode names the send block a receive took ("link"), which is
        // the hash the same money had while it was receivable.
        json request = {
            {"action", "account_history"}, {"account", account}, {"count", std::to_string(count)}, {"raw", "true"}};
        if (!head.empty())
            request["head"] = head;
        const auto answer = call(request, true);
        if (!answer)
            return Page::failure(answer.error());
        HistoryPage page;
        const json& history = answer.value().contains("history") ? answer.value()["history"] : json();
        if (history.is_null() || (history.is_string() && history.get_ref<const std::string&>().empty()))
            return Page::success(std::move(page));
        if (!history.is_array())
            return Page::failure(kService + ": unverständliche Antwort.");
        for (const auto& entry : history) {
            if (!entry.is_object())
                return Page::failure(kService + ": unverständliche Antwort.");
            NanoBlock block;
            block.ownHash = textField(entry, "hash");
            if (block.ownHash.empty())
                return Page::failure(kService + ": unverständliche Antwort.");
            // State blocks say "state" with a subtype; legacy blocks their type.
            const std::string type = entry.contains("subtype") ? textField(entry, "subtype") : textField(entry, "type");
            block.isReceive = type == "receive" || type == "open";
            if (block.isReceive) {
                const auto raw = parseNanoRaw(textField(entry, "amount"));
                if (!raw)
                    return Page::failure(kService + ": unverständliche Antwort.");
                block.amountRaw = *raw;
                block.sourceAccount = textField(entry, "account");
                std::string link = textField(entry, "link");
                if (link.empty())
                    link = textField(entry, "source"); // legacy receive blocks
                block.hash = link.empty() || link.find_first_not_of('0') == std::string::npos ? block.ownHash : link;
                // Without its time a received block could be any old one: the
                // node always sends it, so its absence means a broken answer.
                const auto seconds = parseNanoRaw(textField(entry, "local_timestamp"));
                if (!seconds || *seconds > static_cast<NanoRaw>(INT64_MAX))
                    return Page::failure(kService + ": unverständliche Antwort.");
                block.timestampSec = static_cast<std::int64_t>(*seconds);
            }
            page.entries.push_back(std::move(block));
        }
        page.previous = textField(answer.value(), "previous");
        return Page::success(std::move(page));
    }

private:
    static Blocks garbage() { return Blocks::failure(kService + ": unverständliche Antwort."); }

    // An account that has never received anything is "not found" to the
    // node's history; for payments that is an empty history.
    Outcome<json> call(const json& request, bool unknownAccountIsEmpty = false)
    {
        const auto answer =
            detail::httpExchange(kService, "POST", url_, {"Content-Type: application/json"}, request.dump(), timeouts_);
        if (!answer)
            return Outcome<json>::failure(answer.error());
        if (answer.value().status != 200)
            return Outcome<json>::failure(kService + ": HTTP-Status " + std::to_string(answer.value().status) + ".");
        json body = json::parse(answer.value().body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return Outcome<json>::failure(kService + ": unverständliche Antwort.");
        if (body.contains("error")) {
            const std::string message = body["error"].is_string() ? body["error"].get<std::string>() : "?";
            if (unknownAccountIsEmpty && message == "Account not found")
                return Outcome<json>::success(json::object());
            return Outcome<json>::failure(kService + " meldet einen Fehler: " + message.substr(0, 200));
        }
        return Outcome<json>::success(std::move(body));
    }

    std::string url_;
    HttpTimeouts timeouts_;
    bool legacyPending_;
};

} // namespace

std::unique_ptr<NanoNode> makeCurlNanoNode(std::string rpcUrl, HttpTimeouts timeouts, bool legacyPending)
{
    return std::make_unique<CurlNanoNode>(std::move(rpcUrl), timeouts, legacyPending);
}

} // namespace zelvo::payments
