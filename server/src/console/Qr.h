#pragma once

#include <optional>
#include <string>

namespace zelvo {

// A QR code as one SVG path of its dark modules, with a quiet zone of four
// modules: the page draws it as an inline SVG, which the strict CSP allows
// (no script library, no data: image).
struct QrPath {
    int size = 0;  // modules per side, quiet zone included
    std::string d; // the path's data, one unit per module
};
std::optional<QrPath> qrPath(const std::string& text);

} // namespace zelvo
