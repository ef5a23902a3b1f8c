#pragma once

#include "stand/Stand.h"

#include <cstdint>

namespace zelvo {

// Addresses and greetings are personal data: an order goes (row, kept PDF
// and a PDF the printer left in the outbox) cards.retention_days after its
// card was sent, and so does an order never paid, counted from its start.
// Returns the number of orders deleted.
int purgeCards(Stand& stand, Store& store, int64_t now);

} // namespace zelvo
