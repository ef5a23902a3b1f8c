#include "payments/service/Workers.h"
#include "log/Log.h"

#include <cstdio>
#include <map>
#include <set>

#include "stand/Crypto.h"

namespace zelvo::payments {
namespace {

constexpr std::size_t kMaxQueuedCheckouts = 32;
constexpr unsigned kNanoBlocksPerPoll = 200;

const char* const kCardUnreachable = "Die Kartenzahlung ist gerade nicht erreichbar – bitte später erneut versuchen.";

Reply jsonReply(int status, nlohmann::json body) { return Reply{status, std::move(body), {}, {}}; }

} // namespace

// ---- Periodic ----

Periodic::Periodic(std::chrono::milliseconds period, std::function<void()> tick)
    : period_(period), tick_(std::move(tick))
{
}

Periodic::~Periodic() { stop(); }

void Periodic::start()
{
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
            lock.unlock();
            try {
                tick_();
            } catch (const std::exception& e) {
                // A worker that dies on one bad poll would stop noticing payments.
                log::error(log::Category::Payments, log::format("payment worker: %s", e.what()));
            }
            lock.lock();
        }
    });
}

void Periodic::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// ---- Nano ----

NanoWatcher::NanoWatcher(NanoSettings settings, NanoNode& node, PaymentJournal& journal, OrderLedger& ledger, NowMs now)
    : settings_(std::move(settings)), node_(node), journal_(journal), ledger_(ledger), now_(std::move(now))
{
}

NanoPollResult NanoWatcher::pollOnce()
{
    NanoPollResult result;
    const std::int64_t nowMs = now_();
    const std::int64_t validMs = std::int64_t(settings_.validMinutes) * 60 * 1000;

    std::vector<NanoOpenOrder> open;
    std::map<std::int64_t, PayableOrder> byId;
    for (const auto& order : ledger_.payableOrders()) {
        const auto request = nanoPaymentRequest(settings_.address, order.amountCents, settings_.rate, order.id);
        if (!request)
            continue; // a price Nano cannot carry was never offered as Nano
        open.push_back({order.id, request.value().amountRaw, order.orderedAtMs / 1000, (order.orderedAtMs + validMs) / 1000});
        byId.emplace(order.id, order);
    }
    if (open.empty())
        return result; // nothing owed: no need to ask the node
    std::vector<NanoBlock> blocks;
    for (const bool pending : {true, false}) {
        auto answer = pending ? node_.receivable(settings_.address, kNanoBlocksPerPoll)
                              : node_.received(settings_.address, kNanoBlocksPerPoll);
        if (!answer) {
            log::error(log::Category::Payments, log::format("%s", answer.error().c_str()));
            continue;
        }
        result.nodeAnswered = true;
        for (auto& b : answer.value())
            blocks.push_back(std::move(b));
    }
    const std::set<std::string> used = journal_.remembered("nano");
    std::set<std::string> settled;
    for (const auto& paid : matchNanoPayments(blocks, open, used, nowMs / 1000)) {
        const auto& order = byId.at(paid.orderId);
        // Recorded before it is remembered: a crash in between records it
        // twice (the order is still paid once), never not at all.
        if (ledger_.recordPayment({"nano", order.amountCents, order.reference, paid.blockHash, nowMs, true}) ==
            PaymentRecorded::MarkedPaid)
            ++result.paid;
        journal_.remember("nano", paid.blockHash);
        settled.insert(paid.blockHash);
    }
    // The exact amount of an order, but after its validity: the money is
    // kept with the order for the operator, and pays nothing. A block shows
    // up once as receivable and again, under its receive block's hash, in the
    // history, so one late payment per order is recorded.
    for (const auto& block : blocks) {
        if (used.count(block.hash) || settled.count(block.hash))
            continue;
        const std::int64_t seenSec = block.timestampSec.value_or(nowMs / 1000);
        for (const auto& o : open) {
            if (o.amountRaw != block.amountRaw || seenSec <= o.validUntilSec)
                continue;
            if (!journal_.remember("nano", block.hash) || !journal_.remember("nano-late", std::to_string(o.id)))
                break;
            const auto& order = byId.at(o.id);
            ledger_.recordPayment({"nano", order.amountCents, order.reference, block.hash, nowMs, false});
            ++result.late;
            break;
        }
    }
    return result;
}

// ---- Card checkouts ----

CardCheckouts::CardCheckouts(SumUpSettings settings, CardCheckout& provider, PaymentJournal& journal,
                             OrderLedger& ledger, NowMs now)
    : settings_(std::move(settings)), provider_(provider), journal_(journal), ledger_(ledger), now_(std::move(now))
{
}

CardCheckouts::~CardCheckouts() { stop(); }

void CardCheckouts::start()
{
    thread_ = std::thread([this] { run(); });
}

void CardCheckouts::stop()
{
    std::deque<Task> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(queue_);
    }
    wake_.notify_all();
    for (auto& task : left)
        task.respond(errorReply(503, "Der Stand fährt gerade herunter."));
    if (thread_.joinable())
        thread_.join();
}

void CardCheckouts::requestCheckout(const PayableOrder& order, Respond respond)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && queue_.size() < kMaxQueuedCheckouts) {
            queue_.push_back({order, std::move(respond)});
            wake_.notify_one();
            return;
        }
    }
    // A provider so slow that requests pile up: refuse at once rather than
    // park ever more connections.
    respond(errorReply(503, kCardUnreachable));
}

void CardCheckouts::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        Reply reply;
        try {
            reply = create(task.order);
        } catch (const std::exception& e) {
            log::error(log::Category::Payments, log::format("card_pay_sumup: %s", e.what()));
            reply = errorReply(500, "Interner Fehler – bitte später erneut versuchen.");
        }
        task.respond(std::move(reply));
        lock.lock();
    }
}

Reply CardCheckouts::create(const PayableOrder& order)
{
    const std::int64_t nowMs = now_();
    const std::int64_t validMs = std::int64_t(settings_.validMinutes) * 60 * 1000;
    // The app asks again after every reload: the checkout it has is still good.
    if (const auto last = journal_.latestCheckout(order.id);
        last && last->state == "pending" && nowMs - last->createdMs < validMs && last->amountCents == order.amountCents)
        return jsonReply(200, {{"checkout_id", last->checkoutId}});
    // The provider refuses a reference it has seen: a new checkout after a
    // failed one gets the next suffix.
    const int earlier = journal_.checkoutCount(order.id);
    const std::string reference = earlier == 0 ? order.reference : order.reference + "-" + std::to_string(earlier + 1);
    const auto created = provider_.create({order.amountCents, reference, settings_.merchantCode});
    if (!created) {
        log::error(log::Category::Payments, log::format("card checkout for order %lld: %s", static_cast<long long>(order.id),
                     created.error().c_str()));
        return errorReply(502, kCardUnreachable);
    }
    journal_.addCheckout({order.id, created.value().id, order.reference, order.amountCents, nowMs, "pending"});
    return jsonReply(200, {{"checkout_id", created.value().id}});
}

CardCheckouts::PollResult CardCheckouts::pollOnce()
{
    PollResult result;
    const std::int64_t validMs = std::int64_t(settings_.validMinutes) * 60 * 1000;
    for (const auto& checkout : journal_.pendingCheckouts()) {
        const auto status = provider_.status(checkout.checkoutId);
        const std::int64_t nowMs = now_();
        if (!status) {
            ++result.unanswered; // asked again next time; silence pays nothing
            if (nowMs - checkout.createdMs >= validMs) {
                journal_.setCheckoutState(checkout.checkoutId, "expired");
                ++result.expired;
            }
            continue;
        }
        switch (status.value()) {
        case CheckoutStatus::Paid:
            // Paid even when the order was settled otherwise meanwhile: the
            // ledger keeps it as a second payment.
            ledger_.recordPayment({"card", checkout.amountCents, checkout.reference, checkout.checkoutId, nowMs, true});
            journal_.setCheckoutState(checkout.checkoutId, "paid");
            ++result.paid;
            break;
        case CheckoutStatus::Failed:
            journal_.setCheckoutState(checkout.checkoutId, "failed");
            ++result.failed;
            break;
        case CheckoutStatus::Pending:
            if (nowMs - checkout.createdMs >= validMs) {
                journal_.setCheckoutState(checkout.checkoutId, "expired");
                ++result.expired;
            }
            break;
        }
    }
    return result;
}

void registerCardPaySumUp(Router& router, CardCheckouts* checkouts, FindPayableOrder findOrder)
{
    if (!checkouts) {
        router.any("card_pay_sumup", [](const Request&) {
            return errorReply(404, "Kartenzahlung ist an diesem Stand nicht eingerichtet.");
        });
        return;
    }
    auto handler = [checkouts, findOrder = std::move(findOrder)](const Request& request, Respond respond) {
        auto found = findOrder(request);
        if (auto* refusal = std::get_if<Reply>(&found)) {
            respond(std::move(*refusal));
            return;
        }
        checkouts->requestCheckout(std::get<PayableOrder>(found), std::move(respond));
    };
    router.addDeferred(Method::Get, "card_pay_sumup", handler);
    router.addDeferred(Method::Post, "card_pay_sumup", handler);
}

namespace {

class TestCardCheckout final : public CardCheckout {
public:
    Outcome<Checkout> create(const CheckoutRequest& request) override
    {
        if (request.amountCents <= 0)
            return Outcome<Checkout>::failure("Der Betrag einer Kartenzahlung muss positiv sein.");
        return Outcome<Checkout>::success({"test-" + randomToken().substr(0, 24), CheckoutStatus::Pending});
    }
    Outcome<CheckoutStatus> status(const std::string&) override
    {
        return Outcome<CheckoutStatus>::success(CheckoutStatus::Pending);
    }
};

} // namespace

std::unique_ptr<CardCheckout> makeTestCardCheckout() { return std::make_unique<TestCardCheckout>(); }

} // namespace zelvo::payments
