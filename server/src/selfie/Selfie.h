#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// Visitors taking a selfie: selfie_begin, selfie_start, selfie_status, selfie_gallery.
void registerSelfieArea(Router& router, Stand& stand);

} // namespace zelvo
