#pragma once
// The payment side's background work: the Nano watcher, the card checkout
// poller and the thread that talks to the card provider for card_pay_sumup.
// None of it runs on an HTTP worker; all of it stops cleanly.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "http/Router.h"
#include "payments/Nano.h"
#include "payments/SumUp.h"
#include "payments/service/OrderLedger.h"
#include "stand/PaymentJournal.h"
#include "payments/service/PaymentSettings.h"

namespace zelvo::payments {

using NowMs = std::function<std::int64_t()>;

// Runs `tick` every `period` on its own thread until stop(); the first tick
// comes one period after start().
class Periodic {
public:
    Periodic(std::chrono::milliseconds period, std::function<void()> tick);
    ~Periodic();
    Periodic(const Periodic&) = delete;
    Periodic& operator=(const Periodic&) = delete;
    void start();
    void stop(); // waits for a tick in progress (each call is bounded by its time-outs)

private:
    std::chrono::milliseconds period_;
    std::function<void()> tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// What one look at the node found.
struct NanoPollResult {
    bool nodeAnswered = false; // at least one of the two questions
    int paid = 0;              // orders marked paid
    int late = 0;              // exact amounts after the order's validity: recorded only
    int unmatched = 0;         // any other amount: recorded for the operator with no order
};

class NanoWatcher {
public:
    NanoWatcher(NanoSettings settings, NanoNode& node, PaymentJournal& journal, OrderLedger& ledger, NowMs now);
    NanoPollResult pollOnce();

private:
    NanoSettings settings_;
    NanoNode& node_;
    PaymentJournal& journal_;
    OrderLedger& ledger_;
    NowMs now_;
    std::string historyReadUpTo_; // the newest history block a poll has read through
};

// Card checkouts: creation for card_pay_sumup (queued to one thread of its
// own) and the status poll.
class CardCheckouts {
public:
    CardCheckouts(SumUpSettings settings, CardCheckout& provider, PaymentJournal& journal, OrderLedger& ledger,
                  NowMs now);
    ~CardCheckouts();
    CardCheckouts(const CardCheckouts&) = delete;
    CardCheckouts& operator=(const CardCheckouts&) = delete;

    void start();
    // Queued requests are answered 503; one in progress finishes first.
    void stop();

    // Answers {"checkout_id"} through `respond` from the provider thread: the
    // order's pending checkout if it has one, else a new one. A provider
    // that refuses, answers garbage or cannot be reached gives 502 and no
    // change. Never blocks the caller.
    void requestCheckout(const PayableOrder& order, Respond respond);

    struct PollResult {
        int paid = 0, failed = 0, expired = 0, unanswered = 0;
    };
    PollResult pollOnce();

private:
    void run();
    Reply create(const PayableOrder& order);
    // Applies the provider's word on a checkout; false while it is pending.
    bool settle(const CardCheckoutRecord& checkout, CheckoutStatus status, std::int64_t nowMs);

    SumUpSettings settings_;
    CardCheckout& provider_;
    PaymentJournal& journal_;
    OrderLedger& ledger_;
    NowMs now_;

    struct Task {
        PayableOrder order;
        Respond respond;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// The order side finds the order for a card action (visitor token checked)
// or answers the refusal itself.
using FindPayableOrder = std::function<std::variant<PayableOrder, Reply>(const Request&)>;

// "card_pay_sumup" as a deferred route. `checkouts` null: card payment is not
// set up and the action answers 404.
void registerCardPaySumUp(Router& router, CardCheckouts* checkouts, FindPayableOrder findOrder);

// In test mode: checkouts made in-process, never paid by themselves (the
// demo's own timer or `cards paid` pays the order).
std::unique_ptr<CardCheckout> makeTestCardCheckout();

} // namespace zelvo::payments
