#include "cards/CardPrinter.h"
#include "log/Log.h"

#include "CardLayout.h"
#include "DurableFile.h"
#include "cards/Cards.h"
#include "stand/CardPrints.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace zelvo::cards {
namespace {

namespace fs = std::filesystem;

// A failed card is tried again after this; a missing photo will not come
// back by itself, a full disk may.
constexpr int64_t kRetryMs = 60 * 1000;

// Written under a dot name and renamed, so neither the stand's printer nor
// `cards show` ever sees half a PDF.
void writeAtomically(const fs::path& target, const std::vector<unsigned char>& data)
{
    files::writeDurably(target.parent_path().string(), target.filename().string(),
                        "." + target.filename().string() + ".part-", data.data(), data.size());
}

constexpr const char* kReady = "bereit";

} // namespace

std::string printJobName(int64_t orderId, int attempt)
{
    std::string name = "Postkarte " + std::to_string(orderId);
    if (attempt > 1)
        name += " (" + std::to_string(attempt) + ")";
    return name;
}

std::optional<std::string> printerState(Store& store) { return store.setting(kPrinterStateKey); }

std::string cardPdfPath(const Stand& stand, int64_t orderId)
{
    return (fs::path(stand.dbPath()).parent_path() / "cards" / (std::to_string(orderId) + ".pdf")).string();
}

std::string outboxPath(const std::string& outbox, int64_t orderId)
{
    return (fs::path(outbox) / ("card-" + std::to_string(orderId) + ".pdf")).string();
}

std::optional<std::string> printCard(Stand& stand, const CardLayoutEngine& engine, const CardOrder& order)
{
    try {
        CardPrintJob job;
        job.photoJpeg = stand.files().pathOf(order.photoId);
        if (!fs::exists(job.photoJpeg))
            return "the photo " + std::to_string(order.photoId) + " is gone";
        job.text = order.content;
        job.fontKey = order.fontFamily;
        job.fontSize = order.fontSize;
        job.address = {order.name, order.street, order.zip, order.city};
        const auto pdf = engine.renderPdf(job);
        const fs::path kept = cardPdfPath(stand, order.id);
        fs::create_directories(kept.parent_path());
        fs::permissions(kept.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        writeAtomically(kept, pdf);
        const std::string& outbox = stand.config().cards.outbox;
        if (!outbox.empty())
            writeAtomically(outboxPath(outbox, order.id), pdf);
        return std::nullopt;
    } catch (const CardInputError& e) {
        return e.germanMessage();
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::optional<std::string> reprintCard(Stand& stand, const CardOrder& order)
{
    if (order.state != OrderState::paid && order.state != OrderState::sent)
        return "Nur bezahlte Karten werden gedruckt.";
    if (!stand.config().cards.printer.empty()) {
        // A paid card is the printer's already: it is printed (or printed
        // again after a failed job) without being asked, and a second job
        // beside a waiting one would print it twice.
        if (order.state == OrderState::paid)
            return "Die Karte ist schon auf dem Weg zum Drucker.";
        std::lock_guard lock(stand.lock());
        Transaction t(stand.writer().db());
        if (!CardOrders(stand.writer()).returnToPrint(order.id))
            return "Nur bezahlte Karten werden gedruckt.";
        CardPrints(stand.writer().db()).forget(order.id);
        t.commit();
        return std::nullopt;
    }
    const auto engine = loadCardEngine(stand);
    if (const auto error = printCard(stand, *engine, order)) {
        std::lock_guard lock(stand.lock());
        CardOrders(stand.writer()).setPrintError(order.id, *error);
        return error;
    }
    std::lock_guard lock(stand.lock());
    CardOrders(stand.writer()).markSent(order.id, stand.nowMs());
    return std::nullopt;
}

CardPrinter::CardPrinter(Stand& stand, std::shared_ptr<const CardLayoutEngine> engine, std::chrono::milliseconds period)
    : CardPrinter(stand, std::move(engine), period,
                  stand.config().cards.printer.empty() ? nullptr
                                                       : printing::openPrintQueue(stand.config().cards.printer))
{
}

CardPrinter::CardPrinter(Stand& stand, std::shared_ptr<const CardLayoutEngine> engine, std::chrono::milliseconds period,
                         std::unique_ptr<printing::PrintQueue> queue)
    : stand_(stand), engine_(std::move(engine)), period_(period), queue_(std::move(queue))
{
}

CardPrinter::~CardPrinter() { stop(); }

void CardPrinter::start()
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void CardPrinter::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CardPrinter::kick()
{
    {
        std::lock_guard lock(mutex_);
        kicked_ = true;
    }
    wake_.notify_all();
}

void CardPrinter::loop()
{
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, period_, [&] { return kicked_ || stopping_; });
            if (stopping_)
                return;
            kicked_ = false;
        }
        try {
            pass();
        } catch (const std::exception& e) {
            log::error(log::Category::Cards, log::format("card printing failed: %s", e.what()));
        }
    }
}

void CardPrinter::payDueTestOrders(int64_t now)
{
    const auto& settings = stand_.config().cards;
    if (!settings.testMode || settings.autoPaySeconds <= 0)
        return;
    std::lock_guard lock(stand_.lock());
    CardOrders orders(stand_.writer());
    for (int64_t id : orders.orderedBefore(now - int64_t(settings.autoPaySeconds) * 1000)) {
        const auto o = orders.byId(id);
        orders.markPaid(id, "test", o ? o->priceCents : 0, "", "", now);
    }
}

void CardPrinter::pass()
{
    const int64_t now = stand_.nowMs();
    payDueTestOrders(now);
    std::vector<int64_t> due;
    {
        std::lock_guard lock(stand_.lock());
        due = CardOrders(stand_.writer()).paidNotSent();
    }
    if (!queue_) {
        for (int64_t id : due)
            file(id, now);
        return;
    }
    // Asked once a pass, also with nothing to print, so the console shows a
    // printer that ran out of cards before the next visitor pays.
    const printing::PrinterStatus printer = queue_->status();
    {
        const std::string reason = printing::germanReason(printer);
        std::lock_guard lock(stand_.lock());
        stand_.writer().setSetting(kPrinterStateKey, reason.empty() ? kReady : reason);
    }
    for (int64_t id : due)
        print(id, printer, now);
}

void CardPrinter::noteError(int64_t id, const std::string& error, int64_t now)
{
    // Our own message or the layout's or the printer's; never the address or text.
    log::error(log::Category::Cards,
               log::format("card %lld not printed: %s", static_cast<long long>(id), error.c_str()));
    std::lock_guard lock(stand_.lock());
    CardOrders(stand_.writer()).setPrintError(id, error);
    retryAt_[id] = now + kRetryMs;
}

void CardPrinter::file(int64_t id, int64_t now)
{
    if (const auto it = retryAt_.find(id); it != retryAt_.end() && now < it->second && now >= it->second - kRetryMs)
        return;
    std::optional<CardOrder> order;
    {
        std::lock_guard lock(stand_.lock());
        order = CardOrders(stand_.writer()).byId(id);
    }
    if (!order || order->state != OrderState::paid)
        return;
    if (const auto error = printCard(stand_, *engine_, *order))
        return noteError(id, *error, now);
    std::lock_guard lock(stand_.lock());
    CardOrders(stand_.writer()).markSent(id, stand_.nowMs());
    retryAt_.erase(id);
}

void CardPrinter::print(int64_t id, const printing::PrinterStatus& printer, int64_t now)
{
    CardPrint job;
    std::optional<CardOrder> order;
    {
        std::lock_guard lock(stand_.lock());
        order = CardOrders(stand_.writer()).byId(id);
        job = CardPrints(stand_.writer().db()).of(id);
    }
    if (!order || order->state != OrderState::paid)
        return;
    const auto setReason = [&](const std::string& reason) {
        std::lock_guard lock(stand_.lock());
        CardOrders orders(stand_.writer());
        if (const auto o = orders.byId(id); o && o->printError.value_or("") != reason) {
            if (reason.empty())
                orders.clearPrintError(id);
            else
                orders.setPrintError(id, reason);
        }
    };

    // A submit whose answer never got stored (the server was killed in
    // between): the printer may have the job. Adopt it rather than print twice.
    if (!job.jobId && job.submitting) {
        if (printer.state == printing::PrinterState::unreachable)
            return setReason(printing::germanReason(printer));
        try {
            const auto found = queue_->findJob(printJobName(id, job.attempt));
            std::lock_guard lock(stand_.lock());
            if (found)
                CardPrints(stand_.writer().db()).jobTaken(id, *found, now);
            else
                CardPrints(stand_.writer().db()).jobGone(id, now);
        } catch (const printing::PrintError& e) {
            log::error(log::Category::Cards, log::format("card %lld: %s", static_cast<long long>(id), e.what()));
        }
        return;
    }

    if (job.jobId) {
        const printing::JobStatus js = queue_->job(*job.jobId);
        switch (js.state) {
        case printing::JobState::completed: {
            std::lock_guard lock(stand_.lock());
            CardOrders(stand_.writer()).markSent(id, stand_.nowMs());
            return;
        }
        case printing::JobState::aborted:
        case printing::JobState::canceled: {
            // No card came out: a new job once the printer is back.
            std::string reason = printing::germanReason(js);
            if (!js.message.empty())
                reason += ": " + js.message;
            log::warning(
                log::Category::Cards,
                log::format("card %lld: print job %d ended without a card", static_cast<long long>(id), *job.jobId));
            {
                std::lock_guard lock(stand_.lock());
                CardPrints(stand_.writer().db()).jobGone(id, now);
            }
            return setReason(reason);
        }
        case printing::JobState::unknown:
            return setReason(printing::germanReason(printer).empty() ? "Drucker nicht erreichbar"
                                                                     : printing::germanReason(printer));
        default: {
            // Waiting, printing or held: the printer's own trouble first, as
            // that is what the stand's team can mend.
            std::string reason = printing::germanReason(printer);
            if (reason.empty())
                reason = printing::germanReason(js);
            return setReason(reason);
        }
        }
    }

    if (!printing::ready(printer))
        return setReason(printing::germanReason(printer));
    if (const auto it = retryAt_.find(id); it != retryAt_.end() && now < it->second && now >= it->second - kRetryMs)
        return;
    if (const auto error = printCard(stand_, *engine_, *order))
        return noteError(id, *error, now);
    int attempt = 0;
    {
        std::lock_guard lock(stand_.lock());
        attempt = CardPrints(stand_.writer().db()).beginAttempt(id, now);
    }
    try {
        const int jobId = queue_->submit(cardPdfPath(stand_, id), printJobName(id, attempt));
        std::lock_guard lock(stand_.lock());
        CardPrints(stand_.writer().db()).jobTaken(id, jobId, now);
        retryAt_.erase(id);
    } catch (const printing::PrintError& e) {
        // Still marked as submitting: the printer may have taken the job and
        // only the answer was lost, so the next pass looks for it before it
        // prints again.
        noteError(id, "Drucker hat den Auftrag nicht angenommen", now);
        log::error(log::Category::Cards, log::format("card %lld: %s", static_cast<long long>(id), e.what()));
    }
}

} // namespace zelvo::cards
