#pragma once

#include <QUrl>

namespace glimmora {

// A photo URL (InstanceConfig::photoUrl) asking for a copy at least as wide
// as it is drawn: "w" = drawn width × device pixel ratio, rounded up and kept
// within what the server accepts (1 … 10000). The server answers the smallest
// rendition that wide, or the original. Without a usable width (zero, not a
// number: not laid out yet) the URL stays as it is.
QUrl photoUrlForWidth(const QUrl& photoUrl, qreal drawnWidth, qreal devicePixelRatio);

} // namespace glimmora
