#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// Visitors: gallery_status, submit_unlock, delete_gallery and photo.php.
void registerGalleryArea(Router& router, Stand& stand);

} // namespace zelvo
