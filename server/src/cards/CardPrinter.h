#pragma once

// Turns paid orders into print-ready PDFs on a thread of its own, so the
// request that saw the payment never waits for Pango and cairo. Each PDF is
// kept as DIR/cards/ID.pdf and, when `cards.outbox` names a folder, also
// dropped there for the stand's printer; then the order is "sent".

#include "stand/CardOrders.h"
#include "stand/Stand.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelvo::cards {

class CardLayoutEngine;

// DIR/cards/ID.pdf.
std::string cardPdfPath(const Stand& stand, int64_t orderId);
std::string outboxPath(const std::string& outbox, int64_t orderId);

// Renders and files one order's card; an error message on failure. Runs
// without the stand's lock.
std::optional<std::string> printCard(Stand& stand, const CardLayoutEngine& engine, const CardOrder& order);

class CardPrinter {
public:
    // period: how often paid orders (also those paid by another process,
    // such as `cards paid`) and due test payments are looked for.
    CardPrinter(Stand& stand, std::shared_ptr<const CardLayoutEngine> engine, std::chrono::milliseconds period);
    ~CardPrinter();
    CardPrinter(const CardPrinter&) = delete;
    CardPrinter& operator=(const CardPrinter&) = delete;

    void start();
    void stop();
    void kick(); // look now

private:
    void loop();
    void pass();

    Stand& stand_;
    std::shared_ptr<const CardLayoutEngine> engine_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool kicked_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::map<int64_t, int64_t> retryAt_; // failed orders: not before this stand time
};

} // namespace zelvo::cards
