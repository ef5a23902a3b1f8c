#include "CardPrints.h"

namespace zelvo {

CardPrint CardPrints::of(int64_t orderId)
{
    CardPrint p;
    p.orderId = orderId;
    auto q = db_.query("SELECT attempt, job_id, submitting FROM card_prints WHERE order_id = ?", orderId);
    if (q.next()) {
        p.attempt = int(q.i64(0));
        if (const auto job = q.optI64(1))
            p.jobId = int(*job);
        p.submitting = q.i64(2) != 0;
    }
    return p;
}

int CardPrints::beginAttempt(int64_t orderId, int64_t now)
{
    db_.query("INSERT INTO card_prints (order_id, attempt, job_id, submitting, updated_ms) VALUES (?, 1, NULL, 1, ?) "
              "ON CONFLICT (order_id) DO UPDATE SET attempt = attempt + 1, job_id = NULL, submitting = 1, "
              "updated_ms = excluded.updated_ms",
              orderId, now)
        .run();
    return of(orderId).attempt;
}

void CardPrints::jobTaken(int64_t orderId, int jobId, int64_t now)
{
    db_.query("UPDATE card_prints SET job_id = ?, submitting = 0, updated_ms = ? WHERE order_id = ?", int64_t(jobId),
              now, orderId)
        .run();
}

void CardPrints::jobGone(int64_t orderId, int64_t now)
{
    db_.query("UPDATE card_prints SET job_id = NULL, submitting = 0, updated_ms = ? WHERE order_id = ?", now, orderId)
        .run();
}

void CardPrints::forget(int64_t orderId)
{
    db_.query("UPDATE card_prints SET job_id = NULL, submitting = 0 WHERE order_id = ?", orderId).run();
}

} // namespace zelvo
