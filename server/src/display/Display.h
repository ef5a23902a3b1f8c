#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// The display kiosk: display_status.
void registerDisplayArea(Router& router, Stand& stand);

} // namespace zelvo
