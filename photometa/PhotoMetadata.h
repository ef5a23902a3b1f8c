#pragma once

#include <cstddef>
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
// The same bytes written to `out`, which must hold at least as many bytes
// as `jpeg` (the result is never longer), so a photo can be stripped
// straight into the buffer it is sent from. Gives the stripped size, or
// nothing where stripPhotoMetadata gives nothing or `out` is too small.
// `out` must not overlap `jpeg`.
std::optional<std::size_t> stripPhotoMetadataInto(std::span<const unsigned char> jpeg, std::span<unsigned char> out);

} // namespace glimmora

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace glimmora {

// stripPhotoMetadata for a JPEG that arrives in pieces: the same walk, the
// same segments kept and dropped and the same bytes out, handed to `out` as
// they are decided, so a body can be stripped, hashed and written while it
// is still coming in. Only a segment's header and payload (at most 64 KiB)
// is held, never the picture.
//
// The EXIF orientation of the first APP1 Exif segment is read before that
// segment is dropped, so the picture can still be turned upright.
class StreamingStripper {
public:
    // The first frame header (SOF) as it passed.
    struct Frame {
        unsigned char marker = 0; // 0 until one passed; 0xC2 for progressive Huffman, 0xCA arithmetic
        int width = 0;
        int height = 0;
        std::vector<std::pair<int, int>> sampling; // per component: horizontal, vertical factor
        // Every scan but a sequential one needs the whole picture's DCT
        // coefficients in memory at once while it is decoded.
        bool multiScan() const { return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE; }
        // The bytes such a buffer takes: 64 two-byte coefficients per block
        // of every component.
        std::int64_t coefficientBytes() const;
    };

    // `out` gets the stripped bytes in order; returning false stops the walk
    // (feed then fails).
    using Out = std::function<bool(const unsigned char* data, std::size_t size)>;
    explicit StreamingStripper(Out out);

    // False once the bytes are not a well-formed JPEG (or `out` failed);
    // after that every call fails. Bytes after the first EOI are ignored.
    bool feed(const unsigned char* data, std::size_t size);
    // The input has ended: true when it was a complete JPEG, whose last
    // bytes have then gone to `out`.
    bool finish();

    // 1 … 8 from the EXIF Orientation tag; 1 (upright) without one.
    int orientation() const { return orientation_; }
    const Frame& frame() const { return frame_; }

private:
    enum class State { Soi, MarkerStart, MarkerFill, Length, Payload, Entropy, EntropyFF, Done, Failed };
    bool fail();
    bool put(const unsigned char* data, std::size_t size);
    bool flush();
    bool marker(unsigned char code);
    bool segmentDone();

    Out out_;
    State state_ = State::Soi;
    std::vector<unsigned char> pending_; // output not yet handed to out_
    std::vector<unsigned char> segment_; // the current segment: marker, length, payload
    std::size_t need_ = 0;               // payload bytes still to come
    unsigned char code_ = 0;
    bool sawFrame_ = false;
    bool sawScan_ = false;
    bool sawExif_ = false;
    int orientation_ = 1;
    Frame frame_;
};

// The EXIF Orientation (1 … 8) of an APP1 payload that starts "Exif\0\0";
// nothing when it has none or cannot be read.
std::optional<int> exifOrientation(std::span<const unsigned char> app1Payload);

} // namespace glimmora
