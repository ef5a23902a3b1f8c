#include "payments/service/Workers.h"
#include "log/Log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "stand/Crypto.h"

namespace zelvo::payments {
namespace {

constexpr std::size_t kMaxQueuedCheckouts = 32;
constexpr std::int64_t kCheckoutGraceMs = 24 * 60 * 60 * 1000;
constexpr unsigned kNanoBlocksPerPoll = 200;
constexpr int kNanoHistoryPages = 50;
// Money that came without an order still owed is looked for this far back.
constexpr std::int64_t kNanoLookBackSec = 24 * 60 * 60;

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
    const std::int64_t nowSec = nowMs / 1000;
    const std::int64_t validMs = std::int64_t(settings_.validMinutes) * 60 * 1000;

    std::vector<NanoOpenOrder> open;
    std::map<std::int64_t, PayableOrder> byId;
    NanoRaw smallest = 0;
    std::int64_t sinceSec = nowSec - kNanoLookBackSec;
    for (const auto& order : ledger_.payableOrders()) {
        const auto request = nanoPaymentRequest(settings_.address, order.amountCents, settings_.rate, order.id);
        if (!request)
            continue; // a price Nano cannot carry was never offered as Nano
        open.push_back(
            {order.id, request.value().amountRaw, order.orderedAtMs / 1000, (order.orderedAtMs + validMs) / 1000});
        byId.emplace(order.id, order);
        if (smallest == 0 || request.value().amountRaw < smallest)
            smallest = request.value().amountRaw;
        sinceSec = std::min(sinceSec, order.orderedAtMs / 1000);
    }
    if (open.empty())
        return result; // nothing owed: no need to ask the node

    std::vector<NanoBlock> blocks;
    // Receivable: only sends of a tenth of the smallest price or more (a
    // short payment is still seen), largest first, so no number of tiny
    // sends fills the page.
    const NanoRaw threshold = smallest / 10;
    if (auto answer = node_.receivable(settings_.address, kNanoBlocksPerPoll, threshold); answer) {
        result.nodeAnswered = true;
        for (auto& b : answer.value())
            blocks.push_back(std::move(b));
    } else {
        log::error(log::Category::Payments, log::format("%s", answer.error().c_str()));
    }
    // History: page back from the newest block until the part read in an
    // earlier poll, or until blocks older than any order still owed. Dust a
    // wallet received costs a page once, and never hides what is behind it.
    std::string head, newest;
    for (int page = 0; page < kNanoHistoryPages; ++page) {
        auto answer = node_.history(settings_.address, kNanoBlocksPerPoll, head);
        if (!answer) {
            log::error(log::Category::Payments, log::format("%s", answer.error().c_str()));
            newest.clear(); // not read to the end: read again next time
            break;
        }
        result.nodeAnswered = true;
        bool done = answer.value().previous.empty();
        for (auto& b : answer.value().entries) {
            if (newest.empty() && page == 0)
                newest = b.ownHash;
            if (b.ownHash == historyReadUpTo_ || (b.timestampSec && *b.timestampSec < sinceSec)) {
                done = true;
                break;
            }
            if (b.isReceive && b.amountRaw >= threshold)
                blocks.push_back(std::move(b));
        }
        if (done)
            break;
        head = answer.value().previous;
    }
    if (!newest.empty())
        historyReadUpTo_ = newest;

    const std::set<std::string> used = journal_.remembered("nano");
    std::set<std::string> handled;
    std::vector<Payment> records;
    std::vector<std::string> remember;
    for (const auto& paid : matchNanoPayments(blocks, open, used, nowSec)) {
        const auto& order = byId.at(paid.orderId);
        records.push_back({"nano", order.amountCents, order.reference, paid.blockHash, nowMs, true});
        handled.insert(paid.blockHash);
    }
    // Everything else that reached the account is kept for the operator: the
    // exact amount of an order after its validity (with that order, paying
    // nothing) and any other amount (with no order). Each send once, by its
    // hash, whether seen receivable or received.
    for (const auto& block : blocks) {
        if (used.count(block.hash) || block.amountRaw < threshold || !handled.insert(block.hash).second)
            continue;
        const std::int64_t seenSec = block.timestampSec.value_or(nowSec);
        if (seenSec < sinceSec)
            continue;
        const NanoOpenOrder* late = nullptr;
        for (const auto& o : open)
            if (o.amountRaw == block.amountRaw && seenSec > o.validUntilSec)
                late = &o;
        if (late) {
            const auto& order = byId.at(late->id);
            records.push_back({"nano", order.amountCents, order.reference, block.hash, nowMs, false});
            ++result.late;
        } else {
            records.push_back({"nano", nanoRawToCents(block.amountRaw, settings_.rate), "", block.hash, nowMs, false});
            ++result.unmatched;
        }
    }
    // Recorded before remembered: a crash in between records it twice (the
    // ledger drops a repeated provider id), never not at all.
    const auto recorded = ledger_.recordPayments(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
        remember.push_back(records[i].providerId);
        if (records[i].settles && recorded[i] == PaymentRecorded::MarkedPaid)
            ++result.paid;
    }
    journal_.rememberAll("nano", remember);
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
    // The app asks again after every reload: the checkout it has is still
    // good while the provider takes payment for it. Past its time the
    // provider is asked first, so an order never has two payable checkouts.
    if (const auto last = journal_.latestCheckout(order.id); last && last->state == "pending") {
        if (nowMs < last->createdMs + validMs && last->amountCents == order.amountCents)
            return jsonReply(200, {{"checkout_id", last->checkoutId}});
        const auto status = provider_.status(last->checkoutId);
        if (!status) {
            log::error(log::Category::Payments,
                       log::format("card checkout %s: %s", last->checkoutId.c_str(), status.error().c_str()));
            return errorReply(502, kCardUnreachable);
        }
        if (!settle(*last, status.value(), nowMs)) // still payable (made without valid_until)
            return jsonReply(200, {{"checkout_id", last->checkoutId}});
        if (status.value() == CheckoutStatus::Paid)
            return errorReply(409, "Diese Karte ist schon bezahlt.");
    }
    // The provider refuses a reference it has seen: a new checkout after a
    // failed one gets the next suffix.
    const int earlier = journal_.checkoutCount(order.id);
    const std::string reference = earlier == 0 ? order.reference : order.reference + "-" + std::to_string(earlier + 1);
    auto created = provider_.create({order.amountCents, reference, settings_.merchantCode, (nowMs + validMs) / 1000});
    if (!created) {
        // A create that timed out may have been made all the same, and the
        // retry is then refused as a duplicate: the provider's own list says
        // which checkout has the reference.
        const auto found = provider_.findByReference(reference);
        if (found && found.value()) {
            created = Outcome<Checkout>::success(*found.value());
        } else {
            log::error(log::Category::Payments,
                       log::format("card checkout for order %lld: %s%s", static_cast<long long>(order.id),
                                   created.error().c_str(), found ? "" : (" / " + found.error()).c_str()));
            return errorReply(502, kCardUnreachable);
        }
    }
    journal_.addCheckout({order.id, created.value().id, order.reference, order.amountCents, nowMs, "pending"});
    return jsonReply(200, {{"checkout_id", created.value().id}});
}

bool CardCheckouts::settle(const CardCheckoutRecord& checkout, CheckoutStatus status, std::int64_t nowMs)
{
    switch (status) {
    case CheckoutStatus::Paid:
        // Paid even when the order was settled otherwise meanwhile, or the
        // payment is seen after our side's time: the ledger keeps it.
        ledger_.recordPayment({"card", checkout.amountCents, checkout.reference, checkout.checkoutId, nowMs, true});
        journal_.setCheckoutState(checkout.checkoutId, "paid");
        return true;
    case CheckoutStatus::Failed:
        journal_.setCheckoutState(checkout.checkoutId, "failed");
        return true;
    case CheckoutStatus::Expired:
        journal_.setCheckoutState(checkout.checkoutId, "expired");
        return true;
    case CheckoutStatus::Pending:
        break;
    }
    return false;
}

CardCheckouts::PollResult CardCheckouts::pollOnce()
{
    PollResult result;
    const std::int64_t validMs = std::int64_t(settings_.validMinutes) * 60 * 1000;
    for (const auto& checkout : journal_.pendingCheckouts()) {
        const auto status = provider_.status(checkout.checkoutId);
        const std::int64_t nowMs = now_();
        // A checkout is asked about until the provider says how it ended:
        // its valid_until ends it there. One the provider never answers for
        // is given up a day after that.
        const bool givenUp = nowMs >= checkout.createdMs + validMs + kCheckoutGraceMs;
        if (!status) {
            ++result.unanswered; // asked again next time; silence pays nothing
            if (givenUp) {
                journal_.setCheckoutState(checkout.checkoutId, "expired");
                ++result.expired;
            }
            continue;
        }
        if (settle(checkout, status.value(), nowMs)) {
            result.paid += status.value() == CheckoutStatus::Paid;
            result.failed += status.value() == CheckoutStatus::Failed;
            result.expired += status.value() == CheckoutStatus::Expired;
        } else if (givenUp) {
            journal_.setCheckoutState(checkout.checkoutId, "expired");
            ++result.expired;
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
    Outcome<std::optional<Checkout>> findByReference(const std::string&) override
    {
        return Outcome<std::optional<Checkout>>::success(std::nullopt);
    }
};

} // namespace

std::unique_ptr<CardCheckout> makeTestCardCheckout() { return std::make_unique<TestCardCheckout>(); }

} // namespace zelvo::payments
