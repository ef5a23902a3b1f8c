#include "payments/service/PaymentServices.h"

#include "stand/Stand.h"

namespace zelvo::payments {

PaymentServices::PaymentServices(Stand& stand, OrderLedger& ledger, std::unique_ptr<NanoNode> node,
                                 std::unique_ptr<CardCheckout> provider)
    : journal_(stand), node_(std::move(node)), provider_(std::move(provider))
{
    const PaymentSettings settings = loadPaymentSettings(stand.config());
    NowMs now = [&stand] { return stand.nowMs(); };
    if (settings.nano && (node_ || !settings.testMode)) {
        if (!node_)
            node_ = makeCurlNanoNode(settings.nano->nodeUrl, kProviderTimeouts);
        nanoWatcher_ = std::make_unique<NanoWatcher>(*settings.nano, *node_, journal_, ledger, now);
        nanoTimer_ = std::make_unique<Periodic>(std::chrono::seconds(settings.nano->pollSeconds),
                                                [w = nanoWatcher_.get()] { w->pollOnce(); });
    }
    if (settings.sumup) {
        const bool simulated = !provider_ && settings.testMode;
        if (!provider_)
            provider_ = simulated
                ? makeTestCardCheckout()
                : makeSumUpCheckout(settings.sumup->baseUrl, settings.sumup->apiKey, kProviderTimeouts);
        checkouts_ = std::make_unique<CardCheckouts>(*settings.sumup, *provider_, journal_, ledger, now);
        if (!simulated) // an in-process checkout never changes by itself
            checkoutTimer_ = std::make_unique<Periodic>(std::chrono::seconds(settings.sumup->pollSeconds),
                                                        [c = checkouts_.get()] { c->pollOnce(); });
    }
}

PaymentServices::~PaymentServices() { stop(); }

void PaymentServices::start()
{
    if (checkouts_)
        checkouts_->start();
    if (nanoTimer_)
        nanoTimer_->start();
    if (checkoutTimer_)
        checkoutTimer_->start();
}

void PaymentServices::stop()
{
    if (checkoutTimer_)
        checkoutTimer_->stop();
    if (nanoTimer_)
        nanoTimer_->stop();
    if (checkouts_)
        checkouts_->stop();
}

} // namespace zelvo::payments
