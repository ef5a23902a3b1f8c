#pragma once

// Where each paid card stands with the stand's printer: which attempt it is
// on, the printer's job id once the printer took it, and whether a submit
// was under way. Kept apart from the order so a server restart can tell a
// job the printer has from one it never got, and neither loses nor doubles
// a card. Not thread-safe: callers hold the stand's lock for the database
// they pass, or use a connection of their own.

#include "Database.h"

#include <cstdint>
#include <optional>

namespace zelvo {

struct CardPrint {
    int64_t orderId = 0;
    int attempt = 0;          // jobs submitted for this card so far, counting a lost one
    std::optional<int> jobId; // the printer's job, while it is ours to follow
    bool submitting = false;  // a submit began and its answer was not stored
};

class CardPrints {
public:
    explicit CardPrints(Database& db) : db_(db) {}

    CardPrint of(int64_t orderId);
    // Records that attempt `attempt + 1` is about to be submitted; returns it.
    int beginAttempt(int64_t orderId, int64_t now);
    void jobTaken(int64_t orderId, int jobId, int64_t now);
    // The job is over without a card (aborted, cancelled, refused): the next
    // pass submits a new attempt.
    void jobGone(int64_t orderId, int64_t now);
    // "Erneut drucken": forget the card's job, so it is printed once more.
    void forget(int64_t orderId);

private:
    Database& db_;
};

} // namespace zelvo
