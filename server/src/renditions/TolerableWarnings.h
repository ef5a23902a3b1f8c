#pragma once

// Which libjpeg warnings leave a photo standing: the one rule that both the
// decode check and the rendition decode judge by.

#include <string_view>

namespace zelvo::renditions {

// libjpeg warnings about bytes the decoder skipped or metadata it did not
// understand: every pixel still came from the data. Cameras and editors
// leave such bytes (padding before a marker, an odd JFIF version), so these
// do not refuse a photo. Every other warning (data ended early, a bad
// Huffman code, a lost restart marker) means pixels were invented.
//
// Skipped bytes count only while they are padding: a header declaring fewer
// pixels than the data holds leaves the rest of the data over, thousands of
// bytes, and that photo does not decode to its declared size.
inline constexpr unsigned long kMaxSkippedBytes = 1024;

// `message` is libjpeg's formatted text of one warning.
bool tolerableWarning(std::string_view message);

} // namespace zelvo::renditions
