#pragma once

// Turns paid orders into print-ready PDFs on a thread of its own, so the
// request that saw the payment never waits for Pango and cairo. Each PDF is
// kept as DIR/cards/ID.pdf and, when `cards.outbox` names a folder, also
// dropped there for a printer that takes files. With `cards.printer` the
// PDF goes to that CUPS queue or IPP printer, and the order is "sent" only
// once the printer reports the job completed; until then it stays "paid"
// with the printer's reason. Without a printer, a filed PDF is "sent".

#include "stand/CardOrders.h"
#include "printing/PrintQueue.h"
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

// The name of a card's print job: the order id, never the visitor's name.
// A second attempt carries its number, so a job found after a restart is
// known to be that attempt's.
std::string printJobName(int64_t orderId, int attempt);

// The printer's state as the card printer last saw it, kept in the stand's
// settings for the console and `cards show` (other processes among them):
// "bereit" or the German reason, and when it was asked.
inline constexpr const char* kPrinterStateKey = "printer.state";
std::optional<std::string> printerState(Store& store);

// DIR/cards/ID.pdf.
std::string cardPdfPath(const Stand& stand, int64_t orderId);
std::string outboxPath(const std::string& outbox, int64_t orderId);

// Renders and files one order's card; an error message on failure. Runs
// without the stand's lock.
std::optional<std::string> printCard(Stand& stand, const CardLayoutEngine& engine, const CardOrder& order);

// "Erneut drucken" (console) and `cards reprint`: with a printer the card
// goes back to "paid" and the running card printer submits a new job; without
// one its PDF is filed again at once. An error message on failure.
std::optional<std::string> reprintCard(Stand& stand, const CardOrder& order);

class CardPrinter {
public:
    // period: how often paid orders (also those paid by another process,
    // such as `cards paid`) and due test payments are looked for.
    CardPrinter(Stand& stand, std::shared_ptr<const CardLayoutEngine> engine, std::chrono::milliseconds period);
    // For tests: a print queue of their own instead of `cards.printer`.
    CardPrinter(Stand& stand, std::shared_ptr<const CardLayoutEngine> engine, std::chrono::milliseconds period,
                std::unique_ptr<printing::PrintQueue> queue);
    ~CardPrinter();
    CardPrinter(const CardPrinter&) = delete;
    CardPrinter& operator=(const CardPrinter&) = delete;

    void start();
    void stop();
    void kick(); // look now

private:
    void loop();
    void pass();
    void payDueTestOrders(int64_t now);
    // Without a printer: the filed PDF is the card sent.
    void file(int64_t id, int64_t now);
    // With one: submit, follow the job, and only a completed job is "sent".
    void print(int64_t id, const printing::PrinterStatus& printer, int64_t now);
    void noteError(int64_t id, const std::string& error, int64_t now);

    Stand& stand_;
    std::shared_ptr<const CardLayoutEngine> engine_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool kicked_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::map<int64_t, int64_t> retryAt_;          // failed orders: not before this stand time
    std::unique_ptr<printing::PrintQueue> queue_; // null: no printer, the PDF is the end of the road
};

} // namespace zelvo::cards
