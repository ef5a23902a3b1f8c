#pragma once
// A Nano node's RPC as docs.nano.org/commands/rpc-protocol describes it, for
// the payment tests: "receivable" (count, threshold, sorting, source; older
// nodes "pending") and "account_history" (count, head, raw; "previous" names
// where the next older page starts). Without "sorting" a node answers in its
// ledger's key order, by send hash, not by arrival, and "count" cuts the list
// there: so does this one.
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FakeHttpServer.h"
#include "payments/Nano.h"

class FakeNanoNode {
public:
    // A send to the stand's account, not yet received.
    void send(const std::string& sendHash, zelvo::payments::NanoRaw raw, const std::string& source = "nano_sender")
    {
        std::lock_guard lock(mutex_);
        receivable_[sendHash] = {raw, source};
    }
    // The stand's wallet receives a send: it leaves "receivable" and becomes
    // a receive block ("R" + send hash) at the head of the history.
    void receive(const std::string& sendHash, std::int64_t atSec)
    {
        std::lock_guard lock(mutex_);
        const auto found = receivable_.find(sendHash);
        if (found == receivable_.end())
            return;
        history_.push_back({"R" + sendHash, "receive", sendHash, found->second.raw, found->second.source, atSec});
        receivable_.erase(found);
    }
    // Sent and received at once.
    void received(const std::string& sendHash, zelvo::payments::NanoRaw raw, std::int64_t atSec)
    {
        send(sendHash, raw);
        receive(sendHash, atSec);
    }
    // The stand's own send (it pays something out).
    void spend(const std::string& hash, zelvo::payments::NanoRaw raw, std::int64_t atSec)
    {
        std::lock_guard lock(mutex_);
        history_.push_back({hash, "send", "", raw, "nano_elsewhere", atSec});
    }

    std::string url() const { return server_.baseUrl(); }
    std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }

private:
    struct Pending {
        zelvo::payments::NanoRaw raw = 0;
        std::string source;
    };
    struct Entry {
        std::string hash, subtype, link;
        zelvo::payments::NanoRaw raw = 0;
        std::string account;
        std::int64_t atSec = 0;
    };

    FakeHttpServer::Reply answer(const FakeHttpServer::Request& r)
    {
        using nlohmann::json;
        using zelvo::payments::nanoRawToString;
        std::lock_guard lock(mutex_);
        const json call = json::parse(r.body);
        const std::string action = call.value("action", "");
        const auto count = std::stoul(call.value("count", std::string("4294967295")));
        if (action == "receivable" || action == "pending") {
            const auto threshold = zelvo::payments::parseNanoRaw(call.value("threshold", std::string("0"))).value();
            std::vector<std::pair<std::string, Pending>> list;
            for (const auto& [hash, p] : receivable_) // std::map: key order, as the ledger keeps them
                if (p.raw >= threshold)
                    list.emplace_back(hash, p);
            if (call.value("sorting", "false") == "true")
                std::stable_sort(list.begin(), list.end(),
                                 [](const auto& a, const auto& b) { return a.second.raw > b.second.raw; });
            if (list.size() > count)
                list.resize(count);
            if (list.empty())
                return {200, json{{"blocks", ""}}.dump(), {}};
            json blocks = json::object();
            const bool source = call.value("source", "false") == "true";
            for (const auto& [hash, p] : list)
                blocks[hash] = source ? json{{"amount", nanoRawToString(p.raw)}, {"source", p.source}}
                                      : json(nanoRawToString(p.raw));
            return {200, json{{"blocks", blocks}}.dump(), {}};
        }
        if (action == "account_history") {
            if (history_.empty())
                return {200, json{{"error", "Account not found"}}.dump(), {}};
            const bool raw = call.value("raw", "false") == "true";
            std::size_t start = history_.size(); // one past the newest
            if (const auto head = call.value("head", std::string()); !head.empty()) {
                const auto it =
                    std::find_if(history_.begin(), history_.end(), [&](const Entry& e) { return e.hash == head; });
                if (it == history_.end())
                    return {200, json{{"error", "Block not found"}}.dump(), {}};
                start = std::size_t(it - history_.begin()) + 1;
            }
            json list = json::array();
            std::size_t i = start;
            for (; i > 0 && list.size() < count; --i) {
                const Entry& e = history_[i - 1];
                json item = {{"hash", e.hash},
                             {"amount", nanoRawToString(e.raw)},
                             {"local_timestamp", std::to_string(e.atSec)},
                             {"height", std::to_string(i)}};
                if (raw) {
                    item["type"] = "state";
                    item["subtype"] = e.subtype == "receive" && i == 1 ? "open" : e.subtype;
                    item["account"] = "nano_stand";
                    item["link"] = e.link.empty() ? std::string(64, '0') : e.link;
                } else {
                    item["type"] = e.subtype;
                    item["account"] = e.account;
                }
                list.push_back(item);
            }
            json body = {{"account", "nano_stand"}, {"history", list}};
            if (i > 0)
                body["previous"] = history_[i - 1].hash;
            return {200, body.dump(), {}};
        }
        return {200, json{{"error", "Unknown command"}}.dump(), {}};
    }

    mutable std::mutex mutex_;
    std::map<std::string, Pending> receivable_;
    std::vector<Entry> history_; // oldest first
    FakeHttpServer server_{[this](const FakeHttpServer::Request& r) { return answer(r); }};
};
