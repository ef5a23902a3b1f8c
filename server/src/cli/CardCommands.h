#pragma once

#include "stand/Stand.h"

#include <cstdint>
#include <string>

namespace zelvo {

// `cards list|show|paid|reprint`: what is one of those words. Prints to
// standard output; returns the exit code.
int cardsCommand(Stand& stand, const std::string& what, int64_t id);

} // namespace zelvo
