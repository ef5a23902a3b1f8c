#pragma once
// Everything of payments that runs while the stand serves, built from its
// [payments] settings: provider clients, the Nano watcher, the card
// checkouts and their poller.
#include <memory>

#include "payments/service/OrderLedger.h"
#include "stand/PaymentJournal.h"
#include "payments/service/Workers.h"

namespace zelvo {
class Stand;
}

namespace zelvo::payments {

// Outside calls are bounded well below the app's patience, so a card_pay_sumup
// that waits for the provider still answers within the request.
inline constexpr HttpTimeouts kProviderTimeouts{std::chrono::milliseconds(3000), std::chrono::milliseconds(8000)};

class PaymentServices {
public:
    // Clients not given are made from the settings (none in test mode: no
    // Nano node is asked, card checkouts are made in-process).
    PaymentServices(Stand& stand, OrderLedger& ledger, std::unique_ptr<NanoNode> node = {},
                    std::unique_ptr<CardCheckout> provider = {});
    ~PaymentServices();
    PaymentServices(const PaymentServices&) = delete;
    PaymentServices& operator=(const PaymentServices&) = delete;

    void start();
    void stop();

    PaymentJournal& journal() { return journal_; }
    NanoWatcher* nanoWatcher() { return nanoWatcher_.get(); }
    CardCheckouts* cardCheckouts() { return checkouts_.get(); } // null: card payment not set up

private:
    PaymentJournal journal_;
    std::unique_ptr<NanoNode> node_;
    std::unique_ptr<CardCheckout> provider_;
    std::unique_ptr<NanoWatcher> nanoWatcher_;
    std::unique_ptr<CardCheckouts> checkouts_;
    std::unique_ptr<Periodic> nanoTimer_;
    std::unique_ptr<Periodic> checkoutTimer_;
};

} // namespace zelvo::payments
