#pragma once

// Postcard text layout: whether a greeting fits the back of the card in a
// handwriting font and size, and the print-ready PDF made from the very same
// layout, so that a text that fits prints with the line breaks counted.
//
// Sizes are in points, the PDF's own unit. The engine is safe to use from
// many threads at once.

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::cards {

// One handwriting font a visitor may choose; `key` is what the app sends as
// "font_family".
struct CardFont {
    std::string_view key;
    std::string_view family; // the family name inside the font files
    int minSize;
    int maxSize;
};

// The offered fonts, in the app's order.
std::span<const CardFont> cardFonts();

// Greetings longer than this (in grapheme clusters, the characters a
// visitor sees and the app counts) never fit.
inline constexpr int kMaxCardCharacters = 450;

struct CardFitResult {
    bool fits = false;         // "fits": the text fits at the asked size
    int linesUsed = 0;         // "lines_used": lines at the asked size
    int suggestedFontSize = 0; // "suggested_font_size": largest size of the font's range that fits, 0 if none
    int characters = 0;        // grapheme clusters of the text
    // Characters no font of the card draws (each once): such a text never
    // fits, as it would print boxes.
    std::vector<std::string> unprintable;
};

// The German sentence that names characters the card cannot print.
std::string unprintableMessage(const std::vector<std::string>& characters);

// Debian's German hyphenation patterns (hyphen-de).
inline constexpr const char* kGermanHyphenPatterns = "/usr/share/hyphen/hyph_de_DE.dic";
// Debian's sRGB profile (icc-profiles-free), the print file's output intent.
inline constexpr const char* kSrgbProfile = "/usr/share/color/icc/sRGB.icc";

struct CardAddress {
    std::string name;
    std::string street;
    std::string zip;
    std::string city;
};

struct CardPrintJob {
    std::filesystem::path photoJpeg; // the front, already stripped of metadata
    std::string text;
    std::string fontKey;
    int fontSize = 0;
    CardAddress address;
};

// What the caller turns into a client error (status 400): `germanMessage`
// is meant for the visitor.
class CardInputError : public std::invalid_argument {
public:
    enum class Kind { unknownFont, invalidText, sizeOutOfRange, textDoesNotFit, unprintable, badPhoto };
    CardInputError(Kind kind, std::string germanMessage);
    Kind kind() const noexcept { return kind_; }
    const std::string& germanMessage() const noexcept { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// The card's geometry in points: A6 landscape with bleed, and the box of
// the greeting on the left half of the back (relative to the page with
// bleed).
struct CardGeometry {
    static constexpr double kMm = 72.0 / 25.4;
    static constexpr double kBleed = 3.0 * kMm;
    static constexpr double kTrimWidth = 148.0 * kMm;
    static constexpr double kTrimHeight = 105.0 * kMm;
    static constexpr double kPageWidth = kTrimWidth + 2 * kBleed;
    static constexpr double kPageHeight = kTrimHeight + 2 * kBleed;
    static constexpr double kTextLeft = kBleed + 8.0 * kMm;
    static constexpr double kTextTop = kBleed + 10.0 * kMm;
    static constexpr double kTextWidth = kTrimWidth / 2 - 8.0 * kMm - 6.0 * kMm;
    static constexpr double kTextHeight = kTrimHeight - 18.0 * kMm;
};

class CardLayoutEngine {
public:
    // Loads the fonts of `fontDir` (as scripts/setup-fonts lays them out) into
    // a private font configuration, and German syllable breaks from
    // `hyphenPatterns`; the print file's colours are declared as the profile
    // `srgbProfile`. Throws std::runtime_error when a font of cardFonts() or a
    // fallback font is missing there, or the patterns or profile cannot be read.
    explicit CardLayoutEngine(const std::filesystem::path& fontDir,
                              const std::filesystem::path& hyphenPatterns = kGermanHyphenPatterns,
                              const std::filesystem::path& srgbProfile = kSrgbProfile);
    ~CardLayoutEngine();
    CardLayoutEngine(const CardLayoutEngine&) = delete;
    CardLayoutEngine& operator=(const CardLayoutEngine&) = delete;

    // Throws CardInputError (unknownFont, invalidText) for input no caller
    // should pass on. A size outside the font's range never fits.
    CardFitResult fit(std::string_view text, std::string_view fontKey, int fontSize) const;

    // The characters of the address that no font draws, as it is printed.
    std::vector<std::string> unprintable(const CardAddress& address) const;

    // The lines as they will be printed (each without its line break).
    std::vector<std::string> lines(std::string_view text, std::string_view fontKey, int fontSize) const;

    // The two-page print PDF (front photo, back with text, address and stamp
    // box). Only a text that fits is printed: anything else throws
    // CardInputError, as do characters no font draws (in the text or the
    // address) and a photo that is not a JPEG.
    std::vector<unsigned char> renderPdf(const CardPrintJob& job) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvo::cards
