#pragma once

#include <optional>
#include <span>
#include <vector>

namespace glimmora {

// Rewrites a JPEG without its metadata, losslessly: the marker segments are
// walked and copied, the compressed picture is never decoded. Dropped are
// APP1 (EXIF with its TIFF and GPS directories, XMP), APP13 (IPTC and
// Photoshop), COM and every other application segment that a decoder does
// not need; kept are APP0 (JFIF), APP2 ICC_PROFILE, APP14 (Adobe colour
// transform) and all tables, frames and scans. Anything after the first EOI
// (multi-picture extras, trailing junk) is dropped as well.
//
// Gives nothing for bytes that are not a complete, well-formed JPEG. The
// output is canonical: stripping it again gives the same bytes.
std::optional<std::vector<unsigned char>> stripPhotoMetadata(std::span<const unsigned char> jpeg);

} // namespace glimmora
