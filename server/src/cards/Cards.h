#pragma once

#include "cards/CardPayments.h"
#include "http/Router.h"
#include "stand/Stand.h"

#include <memory>

namespace zelvo::cards {

class CardLayoutEngine;

// Loads the card fonts once for the whole process; throws with a message
// when the font folder lacks one.
std::shared_ptr<const CardLayoutEngine> loadCardEngine(const Stand& stand);
double euros(int64_t cents);

} // namespace zelvo::cards

namespace zelvo {

// "card_config", "card_start", "card_fit", "card_order", "card_status", and
// the printer thread behind them, which lives as long as the router. With
// cards off only "card_config" answers (enabled false); the other card
// actions are 404. Throws at start when cards are on and the fonts or the
// outbox folder are missing.
void registerCardsArea(Router& router, Stand& stand,
                       std::shared_ptr<cards::CardPayments> payments = std::make_shared<cards::CardPayments>());

} // namespace zelvo
