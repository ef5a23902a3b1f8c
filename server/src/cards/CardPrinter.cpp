#include "cards/CardPrinter.h"
#include "log/Log.h"

#include "CardLayout.h"
#include "DurableFile.h"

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

} // namespace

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

CardPrinter::CardPrinter(Stand& stand, std::shared_ptr<const CardLayoutEngine> engine,
                         std::chrono::milliseconds period)
    : stand_(stand), engine_(std::move(engine)), period_(period)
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

void CardPrinter::pass()
{
    const int64_t now = stand_.nowMs();
    const auto& settings = stand_.config().cards;
    std::vector<int64_t> due;
    {
        std::lock_guard lock(stand_.lock());
        CardOrders orders(stand_.writer());
        if (settings.testMode && settings.autoPaySeconds > 0) {
            for (int64_t id : orders.orderedBefore(now - int64_t(settings.autoPaySeconds) * 1000)) {
                const auto o = orders.byId(id);
                orders.markPaid(id, "test", o ? o->priceCents : 0, "", "", now);
            }
        }
        due = orders.paidNotSent();
    }
    for (int64_t id : due) {
        if (const auto it = retryAt_.find(id); it != retryAt_.end() && now < it->second && now >= it->second - kRetryMs)
            continue;
        std::optional<CardOrder> order;
        {
            std::lock_guard lock(stand_.lock());
            order = CardOrders(stand_.writer()).byId(id);
        }
        if (!order || order->state != OrderState::paid)
            continue;
        const auto error = printCard(stand_, *engine_, *order);
        std::lock_guard lock(stand_.lock());
        CardOrders orders(stand_.writer());
        if (error) {
            // Our own message or the layout's; never the address or text.
            log::error(log::Category::Cards, log::format("card %lld not printed: %s", static_cast<long long>(id),
                         error->c_str()));
            orders.setPrintError(id, *error);
            retryAt_[id] = now + kRetryMs;
        } else {
            orders.markSent(id, stand_.nowMs());
            retryAt_.erase(id);
        }
    }
}

} // namespace zelvo::cards
