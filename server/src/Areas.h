#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// Every area's actions on one router. Adding an area is one call here.
void registerAreas(Router& router, Stand& stand);

} // namespace zelvo
