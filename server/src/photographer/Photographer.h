#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// Photographers' phones: register_photographer, photographer_status, upload_photo.
void registerPhotographerArea(Router& router, Stand& stand);

} // namespace zelvo
