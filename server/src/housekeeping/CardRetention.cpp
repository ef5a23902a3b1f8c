#include "housekeeping/CardRetention.h"

#include "stand/CardOrders.h"
#include "cards/CardPrinter.h"

#include <unistd.h>

namespace zelvo {

int purgeCards(Stand& stand, Store& store, int64_t now)
{
    const auto& c = stand.config().cards;
    const int64_t cutoff = now - int64_t(c.retentionDays) * 24 * 60 * kMinute;
    const auto ids = cards::CardOrders(store).purge(cutoff, cutoff);
    // Rows first: a PDF whose row is gone is nobody's card any more, and the
    // next pass would not find it again, so the files go right after.
    for (int64_t id : ids) {
        ::unlink(cards::cardPdfPath(stand, id).c_str());
        if (!c.outbox.empty())
            ::unlink(cards::outboxPath(c.outbox, id).c_str());
    }
    return int(ids.size());
}

} // namespace zelvo
