#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// Descriptors each HTTP thread may hold open for photo.php between
// requests, beside the connections' own.
inline constexpr int kKeptFilesPerThread = 8;

// Visitors: gallery_status, submit_unlock, delete_gallery, gallery_zip and
// photo.php.
void registerGalleryArea(Router& router, Stand& stand);

// Whether a round's own gallery token still opens its photos: always while
// the round runs; once archived, while its gallery is open or reopened, and
// never after its deletion or the retention purge.
bool galleryOpen(const Round& round, int64_t nowMs, int64_t retentionMs);

// gallery_zip: the round's originals as one stored ZIP, streamed.
Reply galleryZip(Stand& stand, const Request& r);

} // namespace zelvo
