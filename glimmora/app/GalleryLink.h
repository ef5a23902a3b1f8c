#pragma once

#include <QString>

#include <optional>

namespace glimmora {

// The gallery token in a link or scanned text: after the first "/g/", the
// leading run of Unicode letters and numbers. None if there is no "/g/" or
// the run is empty.
std::optional<QString> galleryTokenFromLink(const QString& text);

} // namespace glimmora
