#pragma once

// A filed upload made into the JPEG the renditions and every viewer expect,
// before anyone sees it: turned upright by its EXIF orientation (losslessly
// where the size allows, as jpegtran does), converted from CMYK to RGB, or
// decoded from HEIF (iPhones) with its own rotation and mirroring applied.
// Runs on the rendition worker, one photo at a time, like every full decode.

#include "Renditions.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelvo::renditions {

// Quality of a JPEG made from pixels (HEIF, CMYK, a transform that cannot be
// lossless): near the phone's own, since it becomes the original.
inline constexpr int kConvertedQuality = 92;

struct UprightResult {
    bool ok = false;
    bool changed = false; // the file was replaced
    std::string detail;   // why not, for the log (English)
    // What the file now holds when it was replaced, so that its size, tag
    // and checksum need not be read back from the disk.
    std::vector<unsigned char> jpeg;
};

// True for the ftyp box of a HEIF still image.
bool isHeif(std::span<const unsigned char> head);

// Rewrites the photo at `path` (durably, through a temp file beside it)
// when it is HEIF, CMYK, or `orientation` (EXIF, 1 … 8) is not 1. A failure
// leaves the file as it was.
UprightResult makeUpright(const std::string& path, int orientation);

// The same on bytes in memory: the JPEG to keep, or an error detail.
struct UprightBytes {
    bool ok = false;
    bool changed = false;
    std::vector<unsigned char> jpeg; // set when changed
    std::string detail;
};
UprightBytes uprightJpeg(std::span<const unsigned char> input, int orientation);

} // namespace zelvo::renditions
