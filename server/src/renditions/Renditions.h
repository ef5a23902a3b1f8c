#pragma once

// Smaller copies of an uploaded photo for phones: a grid size and a screen
// size, made from one scaled JPEG decode, plus the check that a photo's data
// really decodes to the size its header declares.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::renditions {

// Long edges of the renditions the gallery and the slideshow draw from. The
// thumbnail size is for the web gallery's grid on a phone's slow line: a
// 110-point cell at 2x is 228 pixels, and a 320-pixel copy is about half the
// bytes of a 480-pixel one, which is what the first screen of photos waits on.
inline constexpr int kThumbLongEdge = 320;
inline constexpr int kGridLongEdge = 480;
inline constexpr int kScreenLongEdge = 1920;
inline constexpr std::array<int, 3> kStandardLongEdges{kThumbLongEdge, kGridLongEdge, kScreenLongEdge};

// Renditions are TurboJPEG-encoded at this quality with 4:2:0 chroma.
inline constexpr int kJpegQuality = 85;

// Headers declaring more pixels than this are refused before any buffer is
// allocated: a forged header must not make the server reserve gigabytes.
inline constexpr std::int64_t kMaxPixels = 120'000'000;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The size of a rendition whose long edge is exactly `longEdge`: the short
// edge keeps the aspect ratio, rounded to the nearest pixel (halves round
// up), and is never below 1. A square gets longEdge × longEdge.
Size sizeForLongEdge(Size original, int longEdge);

// Outcome of decoding a photo in full.
struct DecodeCheck {
    bool ok = false;
    Size declared;      // from the header; 0 × 0 when there is no readable header
    std::string detail; // TurboJPEG's message when !ok, for the log (English)
};

struct Rendition {
    int longEdge = 0; // the target it was made for
    Size size;        // actual pixels; size.width is what chooseRendition compares
    std::string path;
};

struct RenditionResult {
    DecodeCheck check;
    std::vector<Rendition> made; // ascending long edge; empty when !check.ok
};

// Checks the original and makes its renditions from a single decode.
//
// For each long edge in `longEdges` that is smaller than the original's long
// edge, writes one baseline JPEG of sizeForLongEdge() into `outputDir`, named
// renditionFileName(<original's file name>, width). Targets not smaller than
// the original get nothing (the caller serves the original); a target whose
// width equals that of a smaller target already made is skipped, since a
// width request could never prefer it. Outputs carry no metadata segments
// (only the JFIF APP0). Each file is written to a temp file in `outputDir`,
// fsynced, renamed into place and the folder fsynced, so a crash leaves
// either the whole file or none under its final name (see removeStaleTemps).
//
// A failed check writes nothing and returns check.ok == false. I/O failures
// throw std::system_error; files already renamed into place stay.
RenditionResult makeRenditions(const std::string& originalPath, const std::string& outputDir,
                               std::span<const int> longEdges = kStandardLongEdges);

// "123.jpg", 480 → "123.w480.jpg". The number is the rendition's pixel width.
std::string renditionFileName(std::string_view photoFileName, int width);

// The width encoded in `fileName` when it is a rendition name of
// `photoFileName`, else nothing.
std::optional<int> renditionWidthOf(std::string_view photoFileName, std::string_view fileName);

struct RenditionFile {
    int width = 0;
    std::string path;
};

// The renditions of `photoFileName` present in `dir`, ascending width, so the
// caller can delete them with the original or choose among them.
std::vector<RenditionFile> listRenditions(const std::string& dir, std::string_view photoFileName);

// True for the names of temp files that makeRenditions writes before the
// rename; such a file outliving its writer is debris from a crash.
bool isRenditionTemp(std::string_view fileName);

// Removes rendition temp files left in `dir` by a crash; returns how many.
// Call at start-up, before any makeRenditions can be running on `dir`.
int removeStaleTemps(const std::string& dir);

// The smallest available rendition that is at least `requestedWidth` pixels
// wide. Widths are the renditions' actual pixel widths (for a portrait photo
// that is its short edge), not their long edges. Nothing when no rendition is
// wide enough: serve the original.
std::optional<int> chooseRendition(std::span<const int> availableWidths, int requestedWidth);

// Largest width a client may ask for.
inline constexpr int kMaxRequestedWidth = 10000;

struct WidthQuery {
    std::optional<int> width; // set when the value was valid
    std::string error;        // German text for a 400 answer otherwise
};

// Parses the `w` query value: decimal digits only (no sign, spaces or other
// characters), 1 … kMaxRequestedWidth.
WidthQuery parseWidthQuery(std::string_view value);

} // namespace zelvo::renditions
