#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Test photos made on the spot, so no binary fixtures live in the repo.
namespace glimmora::testing {

using Bytes = std::vector<unsigned char>;

struct JpegOptions {
    int width = 64;
    int height = 48;
    int quality = 90;
    bool progressive = false;
    bool noise = false;  // random pixels: large files that barely compress
    unsigned seed = 1;
};

// Encoded with TurboJPEG (APP0 JFIF, no metadata).
Bytes encodeJpeg(const JpegOptions& options = {});
// Encoded with libjpeg and a restart marker every restartRows MCU rows.
Bytes encodeJpegWithRestarts(int width, int height, int restartRows);
// Pixels as RGB, or nothing when TurboJPEG cannot decode the bytes.
std::optional<Bytes> decodeRgb(const Bytes& jpeg);

// Runs the exiv2 tool on a copy: EXIF (camera, time), GPS position, XMP and
// IPTC fields and a JPEG comment, as a phone or a photo app would leave them.
Bytes addMetadataWithExiv2(const Bytes& jpeg);
// Inserts one marker segment right after SOI (and APP0 when present).
Bytes insertSegment(const Bytes& jpeg, unsigned char marker, const Bytes& payload);
// An APP2 payload of an ICC profile chunk (ICC_PROFILE, sequence 1 of 1).
Bytes iccPayload(const Bytes& profile);

struct Segment {
    unsigned char marker;
    Bytes payload;
};
// The marker segments of a JPEG in order (entropy-coded data is skipped),
// up to and including EOI. Throws on a malformed file.
std::vector<Segment> parseSegments(const Bytes& jpeg);

bool contains(const Bytes& haystack, const std::string& needle);
// Offset of the first occurrence, or std::string::npos.
std::size_t find(const Bytes& haystack, const std::string& needle);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

} // namespace glimmora::testing
