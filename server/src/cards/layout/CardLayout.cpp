#include "CardLayout.h"
#include "PrintBoxes.h"

#include "PhotoMetadata.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <hyphen.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace zelvo::cards {

namespace {

constexpr std::array<CardFont, 3> kFonts{{
    {"architects_daughter", "Architects Daughter", 12, 14},
    {"reenie_beanie", "Reenie Beanie", 15, 17},
    {"special_elite", "Special Elite", 11, 13},
}};

// What a handwriting font lacks is drawn by these, letters before symbols:
// DejaVu Sans for Latin, Greek, Cyrillic, Arabic and Hebrew, Noto for the
// scripts it lacks and for colour emoji (flags, skin tones, families),
// Symbola for the symbols left.
constexpr std::array<std::string_view, 6> kFallbacks{"DejaVu Sans",    "Noto Sans CJK SC", "Noto Sans Devanagari",
                                                     "Noto Sans Thai", "Noto Color Emoji", "Symbola"};
constexpr std::string_view kAddressFamily = "DejaVu Sans";

// A text this long in bytes cannot be a greeting; it is never laid out.
constexpr std::size_t kMaxLayoutBytes = 16 * 1024;

// Sizes outside a font's range are still measured (the app shows the
// lines), within sane bounds.
constexpr int kMeasurableMin = 4;
constexpr int kMeasurableMax = 96;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
void unrefLayout(PangoLayout* layout) { g_object_unref(layout); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<PangoLayout, unrefLayout>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using FontDescPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;

int fontIndex(std::string_view key)
{
    for (std::size_t i = 0; i < kFonts.size(); ++i) {
        if (kFonts[i].key == key)
            return static_cast<int>(i);
    }
    throw CardInputError(CardInputError::Kind::unknownFont, "Unbekannte Schriftart.");
}

void checkText(std::string_view text)
{
    // Pango takes UTF-8 only; a NUL would also cut the text short.
    if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        throw CardInputError(CardInputError::Kind::invalidText, "Der Text enthält ungültige Zeichen.");
    }
}

FontDescPtr makeDescription(std::string_view family, int size)
{
    std::string families(family);
    for (std::string_view fallback : kFallbacks) {
        families += ',';
        families += fallback;
    }
    FontDescPtr desc(pango_font_description_new());
    pango_font_description_set_family(desc.get(), families.c_str());
    pango_font_description_set_size(desc.get(), size * PANGO_SCALE);
    return desc;
}

// One font map with its context. Pango font maps and contexts are not safe
// to share between threads, so each thread at work leases one of its own.
struct Shaper {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;

    explicit Shaper(FcConfig* config)
    {
        map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (!map)
            throw std::runtime_error("card layout: no FreeType font map");
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72.0);
        context = pango_font_map_create_context(map);
        pango_cairo_context_set_resolution(context, 72.0);
        // Unhinted metrics and unrounded positions: the breaks measured here are
        // the breaks on paper, whatever surface draws them.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_context_set_round_glyph_positions(context, FALSE);
        pango_context_set_language(context, pango_language_from_string("de-de"));
    }
    ~Shaper()
    {
        g_object_unref(context);
        g_object_unref(map);
    }
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;
};

struct Measured {
    LayoutPtr layout;
    int lines = 0;
    bool fitsBox = false;
    bool missingGlyphs = false; // some character no font draws: it would print as a box
};

// The characters of a laid-out text that no font of ours draws (each once,
// in text order): Pango marks their glyphs as unknown, the box a printer
// would get.
std::vector<std::string> missingCharacters(PangoLayout* layout)
{
    std::vector<std::string> out;
    std::set<gunichar> seen;
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
        for (GSList* r = static_cast<PangoLayoutLine*>(l->data)->runs; r; r = r->next) {
            const PangoGlyphString* glyphs = static_cast<PangoGlyphItem*>(r->data)->glyphs;
            for (int i = 0; i < glyphs->num_glyphs; ++i) {
                const PangoGlyph g = glyphs->glyphs[i].glyph;
                if (!(g & PANGO_GLYPH_UNKNOWN_FLAG))
                    continue;
                const gunichar c = g & ~PANGO_GLYPH_UNKNOWN_FLAG;
                if (!seen.insert(c).second)
                    continue;
                char utf8[8] = {};
                g_unichar_to_utf8(c, utf8);
                out.emplace_back(utf8);
            }
        }
    }
    return out;
}

// Whether a line ends where Unicode's line breaking allows no break: inside
// a word Pango had to cut because it is too long for a line of its own.
// (Chinese, Thai and the like break between words without spaces; those
// breaks are allowed ones.)
bool brokenInsideAWord(PangoLayout* layout)
{
    const char* text = pango_layout_get_text(layout);
    int count = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
    for (GSList* l = pango_layout_get_lines_readonly(layout); l && l->next; l = l->next) {
        const auto* line = static_cast<PangoLayoutLine*>(l->data);
        const char* end = text + line->start_index + line->length;
        if (*end == '\n' || *end == '\r')
            continue; // a paragraph's end
        const glong at = g_utf8_pointer_to_offset(text, end);
        if (at > 0 && at < count && !attrs[at].is_line_break)
            return true;
    }
    return false;
}

// Grapheme clusters, found by Unicode's break rules alone: cheap enough to
// run before any shaping, so an overlong text costs no layout.
int countClusters(std::string_view text)
{
    if (text.empty())
        return 0;
    const glong chars = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
    std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
    pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_from_string("de-de"),
                        attrs.data(), static_cast<int>(attrs.size()));
    int count = 0;
    for (glong i = 0; i < chars; ++i)
        count += attrs[static_cast<std::size_t>(i)].is_cursor_position ? 1 : 0;
    return count;
}

constexpr std::string_view kSoftHyphen = "\xC2\xAD";

// German syllable breaks for the words of a text, as soft hyphens: Pango
// breaks a line at one and prints a hyphen there, so a long word breaks as
// "Versiche-rung", not wherever the box ends. Words with letters outside the
// patterns' Latin-1 are left to Pango's own breaks.
//
// The patterns take 40 MB and 2 s to load (libhyphen's state machine for
// the 1 MB file), so they are loaded at the first word too long for a line,
// not at start: a server whose visitors write ordinary words never pays for
// them. At start the file is only checked to be there and to be patterns.
class Hyphenator {
public:
    explicit Hyphenator(std::filesystem::path patterns) : path_(std::move(patterns)) {}
    ~Hyphenator()
    {
        if (dict_)
            hnj_hyphen_free(dict_);
    }
    Hyphenator(const Hyphenator&) = delete;
    Hyphenator& operator=(const Hyphenator&) = delete;

    // The file opens and starts with its character set, as libhyphen's do.
    bool readable() const
    {
        std::ifstream in(path_);
        std::string first;
        return in && std::getline(in, first) && first.rfind("ISO8859-1", 0) == 0;
    }

    std::string apply(std::string_view text) const
    {
        std::call_once(loadOnce_, [this] { dict_ = hnj_hyphen_load(path_.c_str()); });
        if (!dict_)
            return std::string(text);
        std::string out;
        out.reserve(text.size() + text.size() / 4);
        const char* p = text.data();
        const char* end = text.data() + text.size();
        while (p < end) {
            const char* wordStart = p;
            while (p < end && isWordChar(g_utf8_get_char(p)))
                p = g_utf8_next_char(p);
            if (p == wordStart) {
                const char* next = g_utf8_next_char(p);
                out.append(p, static_cast<std::size_t>(next - p));
                p = next;
                continue;
            }
            appendWord(std::string_view(wordStart, static_cast<std::size_t>(p - wordStart)), out);
        }
        return out;
    }

private:
    static bool isWordChar(gunichar c) { return g_unichar_isalpha(c) || g_unichar_ismark(c); }

    void appendWord(std::string_view word, std::string& out) const
    {
        // The patterns read lower-case ISO 8859-1, one byte per letter.
        std::string latin1;
        std::vector<std::size_t> ends; // byte end in `word` of each letter
        for (const char* q = word.data(); q < word.data() + word.size(); q = g_utf8_next_char(q)) {
            const gunichar lower = g_unichar_tolower(g_utf8_get_char(q));
            if (lower > 0xFF || latin1.size() >= kMaxWord) {
                out.append(word);
                return;
            }
            latin1 += static_cast<char>(lower);
            ends.push_back(static_cast<std::size_t>(g_utf8_next_char(q) - word.data()));
        }
        if (latin1.size() < 5) {
            out.append(word);
            return;
        }
        std::vector<char> hyphens(latin1.size() + 5, '0');
        char** rep = nullptr;
        int* pos = nullptr;
        int* cut = nullptr;
        // At least two letters before a break and three after it, as German
        // typesetting has it ("Ver-sicherung", never "Versicherun-g").
        const int rc = hnj_hyphen_hyphenate3(dict_, latin1.data(), static_cast<int>(latin1.size()), hyphens.data(),
                                             nullptr, &rep, &pos, &cut, 2, 3, 2, 2);
        std::size_t from = 0;
        for (std::size_t i = 0; i + 1 < latin1.size(); ++i) {
            // A break that changes letters (old spelling's "k-k") is not ours to make.
            if (rc != 0 || !(hyphens[i] & 1) || (rep && rep[i]))
                continue;
            out.append(word.substr(from, ends[i] - from));
            out.append(kSoftHyphen);
            from = ends[i];
        }
        out.append(word.substr(from));
        if (rep) {
            for (std::size_t i = 0; i < latin1.size(); ++i)
                free(rep[i]);
            free(rep);
        }
        free(pos);
        free(cut);
    }

    // Longer "words" are not words; Pango breaks them by character.
    static constexpr std::size_t kMaxWord = 100;
    std::filesystem::path path_;
    mutable std::once_flag loadOnce_;
    mutable HyphenDict* dict_ = nullptr;
};

std::vector<std::string> layoutLines(PangoLayout* layout)
{
    std::vector<std::string> out;
    const char* text = pango_layout_get_text(layout);
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
        auto* line = static_cast<PangoLayoutLine*>(l->data);
        std::string s(text + line->start_index, static_cast<std::size_t>(line->length));
        // A wrapped line keeps the space it broke at; it is not printed.
        while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // A syllable break prints as a hyphen; the other soft hyphens print nothing.
        const bool brokenAtSyllable = s.ends_with(kSoftHyphen);
        for (std::size_t at; (at = s.find(kSoftHyphen)) != std::string::npos;)
            s.erase(at, kSoftHyphen.size());
        if (brokenAtSyllable)
            s += '-';
        out.push_back(std::move(s));
    }
    return out;
}

void appendStream(std::vector<unsigned char>* out, const unsigned char* data, unsigned int length)
{
    out->insert(out->end(), data, data + length);
}

bool isColourFont(PangoFont* font)
{
    FontDescPtr desc(pango_font_describe(font));
    const char* family = pango_font_description_get_family(desc.get());
    return family && std::string_view(family) == "Noto Color Emoji";
}

// How much finer than the page's points colour emoji are drawn: cairo draws
// a colour glyph as a picture at the size it has on the device, which on a
// PDF page is one pixel per point (72 dpi, coarse on paper). Drawn into a
// picture of their own at this scale they print at 576 dpi.
constexpr double kEmojiScale = 8.0;

// The layout as pango_cairo_show_layout draws it, run by run, with the
// colour emoji runs drawn finer (kEmojiScale). The other runs keep their
// text, so the PDF's text layer has them.
void showLayout(cairo_t* cr, PangoLayout* layout, double left, double top)
{
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    const char* text = pango_layout_get_text(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run)
            continue; // the end of a line
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        const double x = left + pango_units_to_double(logical.x);
        const double baseline = top + pango_units_to_double(pango_layout_iter_get_baseline(iter));
        PangoFont* font = run->item->analysis.font;
        if (!isColourFont(font)) {
            cairo_move_to(cr, x, baseline);
            pango_cairo_show_glyph_item(cr, text, run);
            continue;
        }
        PangoRectangle ink;
        pango_glyph_string_extents(run->glyphs, font, &ink, nullptr);
        if (ink.width <= 0 || ink.height <= 0)
            continue;
        const double inkX = pango_units_to_double(ink.x), inkY = pango_units_to_double(ink.y);
        const int width = static_cast<int>(std::ceil(pango_units_to_double(ink.width) * kEmojiScale)) + 2;
        const int height = static_cast<int>(std::ceil(pango_units_to_double(ink.height) * kEmojiScale)) + 2;
        SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
        {
            CairoPtr pc(cairo_create(picture.get()));
            cairo_scale(pc.get(), kEmojiScale, kEmojiScale);
            cairo_translate(pc.get(), -inkX, -inkY);
            cairo_move_to(pc.get(), 0, 0);
            pango_cairo_show_glyph_string(pc.get(), font, run->glyphs);
        }
        cairo_surface_flush(picture.get());
        cairo_save(cr);
        cairo_translate(cr, x + inkX, baseline + inkY);
        cairo_scale(cr, 1 / kEmojiScale, 1 / kEmojiScale);
        cairo_set_source_surface(cr, picture.get(), 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
}

std::string readWhole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

CardInputError::CardInputError(Kind kind, std::string germanMessage)
    : std::invalid_argument(germanMessage), kind_(kind), message_(std::move(germanMessage))
{
}

std::span<const CardFont> cardFonts() { return kFonts; }

struct CardLayoutEngine::Impl {
    explicit Impl(const std::filesystem::path& hyphenPatterns) : hyphenator(hyphenPatterns) {}
    FcConfig* config = nullptr;
    Hyphenator hyphenator;
    std::string srgbProfile; // the ICC profile of the print file's output intent
    // Per font, the descriptions of every size of its range, made once.
    std::array<std::vector<FontDescPtr>, kFonts.size()> descriptions;

    std::mutex poolMutex;
    std::vector<std::unique_ptr<Shaper>> idle;

    ~Impl()
    {
        idle.clear();
        if (config)
            FcConfigDestroy(config);
    }

    class Lease {
    public:
        explicit Lease(Impl& impl) : impl_(impl)
        {
            {
                std::lock_guard lock(impl_.poolMutex);
                if (!impl_.idle.empty()) {
                    shaper_ = std::move(impl_.idle.back());
                    impl_.idle.pop_back();
                }
            }
            if (!shaper_)
                shaper_ = std::make_unique<Shaper>(impl_.config);
        }
        ~Lease()
        {
            std::lock_guard lock(impl_.poolMutex);
            impl_.idle.push_back(std::move(shaper_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PangoContext* context() const { return shaper_->context; }

    private:
        Impl& impl_;
        std::unique_ptr<Shaper> shaper_;
    };

    // The one place a greeting is laid out: the fit counts these lines and
    // the print draws this layout.
    Measured measure(PangoContext* context, std::string_view text, int font, int size) const
    {
        Measured m;
        m.layout.reset(pango_layout_new(context));
        PangoLayout* layout = m.layout.get();
        const CardFont& f = kFonts[static_cast<std::size_t>(font)];
        FontDescPtr adHoc;
        const PangoFontDescription* desc = nullptr;
        if (size >= f.minSize && size <= f.maxSize) {
            desc = descriptions[static_cast<std::size_t>(font)][static_cast<std::size_t>(size - f.minSize)].get();
        } else {
            adHoc = makeDescription(f.family, size);
            desc = adHoc.get();
        }
        pango_layout_set_font_description(layout, desc);
        pango_layout_set_width(layout, pango_units_from_double(CardGeometry::kTextWidth));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        // Only a word too long for a line of its own is broken inside: then,
        // and only then, the words get their syllable breaks (the patterns are
        // costly to load, and a greeting of ordinary words never needs them).
        if (brokenInsideAWord(layout)) {
            const std::string hyphenated = hyphenator.apply(text);
            pango_layout_set_text(layout, hyphenated.data(), static_cast<int>(hyphenated.size()));
        }
        m.lines = text.empty() ? 0 : pango_layout_get_line_count(layout);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        m.fitsBox = logical.height <= pango_units_from_double(CardGeometry::kTextHeight);
        m.missingGlyphs = pango_layout_get_unknown_glyphs_count(layout) > 0;
        return m;
    }

    // An address line as it is printed: one line, shortened at the end.
    LayoutPtr addressLine(PangoContext* context, const PangoFontDescription* font, double width,
                          const std::string& line) const
    {
        LayoutPtr layout(pango_layout_new(context));
        pango_layout_set_font_description(layout.get(), font);
        pango_layout_set_width(layout.get(), pango_units_from_double(width));
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
        pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
        pango_layout_set_text(layout.get(), line.data(), static_cast<int>(line.size()));
        return layout;
    }
};

namespace {
constexpr double kAddressLeft = CardGeometry::kBleed + CardGeometry::kTrimWidth / 2 + 8 * CardGeometry::kMm;
constexpr double kAddressWidth = CardGeometry::kBleed + CardGeometry::kTrimWidth - 8 * CardGeometry::kMm - kAddressLeft;
} // namespace

std::string unprintableMessage(const std::vector<std::string>& characters)
{
    std::string named;
    for (const std::string& c : characters) {
        if (!named.empty())
            named += ", ";
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", unsigned(g_utf8_get_char(c.c_str())));
        named += "„" + c + "“ (" + code + ")";
    }
    return (characters.size() == 1 ? "Dieses Zeichen kann die Karte nicht drucken: "
                                   : "Diese Zeichen kann die Karte nicht drucken: ") +
        named + ". Bitte ohne sie schreiben.";
}

CardLayoutEngine::CardLayoutEngine(const std::filesystem::path& fontDir, const std::filesystem::path& hyphenPatterns,
                                   const std::filesystem::path& srgbProfile)
    : impl_(std::make_unique<Impl>(hyphenPatterns))
{
    if (!impl_->hyphenator.readable()) {
        throw std::runtime_error("card layout: cannot read the hyphenation patterns " + hyphenPatterns.string());
    }
    impl_->srgbProfile = readWhole(srgbProfile);
    // An ICC profile starts with its size and has "acsp" at byte 36.
    if (impl_->srgbProfile.size() < 128 || impl_->srgbProfile.compare(36, 4, "acsp") != 0) {
        throw std::runtime_error("card layout: no ICC profile in " + srgbProfile.string());
    }
    impl_->config = FcConfigCreate();
    // Only a cache folder, none of the system's fonts or rules: a scanned
    // folder is then cached like any other instead of fontconfig complaining.
    // Two rules: Pango asks for the family "emoji" for runs in emoji
    // presentation (flags, skin tones), which is our colour emoji font; and
    // that font's bitmaps (one strike of 109 px) are scaled to the size asked,
    // as fontconfig's own 10-scale-bitmap-fonts.conf does, or every emoji
    // would be set 109 px tall.
    static constexpr char kCacheOnly[] =
        "<?xml version=\"1.0\"?><fontconfig><cachedir prefix=\"xdg\">fontconfig</cachedir>"
        "<cachedir>/var/cache/fontconfig</cachedir>"
        "<alias binding=\"same\"><family>emoji</family><prefer><family>Noto Color Emoji</family></prefer></alias>"
        "<match target=\"font\"><test name=\"outline\" compare=\"eq\"><bool>false</bool></test>"
        "<edit name=\"pixelsizefixupfactor\" mode=\"assign\"><divide><name target=\"pattern\">pixelsize</name>"
        "<name target=\"font\">pixelsize</name></divide></edit></match>"
        "<match target=\"font\"><test name=\"outline\" compare=\"eq\"><bool>false</bool></test>"
        "<test name=\"pixelsizefixupfactor\" compare=\"not_eq\"><double>1.0</double></test>"
        "<edit name=\"matrix\" mode=\"assign\"><times><name>matrix</name><matrix><name>pixelsizefixupfactor</name>"
        "<double>0</double><double>0</double><name>pixelsizefixupfactor</name></matrix></times></edit>"
        "<edit name=\"size\" mode=\"assign\"><divide><name>size</name><name>pixelsizefixupfactor</name></divide></edit>"
        "</match></fontconfig>";
    if (!impl_->config ||
        !FcConfigParseAndLoadFromMemory(impl_->config, reinterpret_cast<const FcChar8*>(kCacheOnly), FcFalse) ||
        !FcConfigAppFontAddDir(impl_->config, reinterpret_cast<const FcChar8*>(fontDir.c_str()))) {
        throw std::runtime_error("card layout: cannot read the font folder " + fontDir.string());
    }
    std::vector<std::string> needed;
    for (const CardFont& f : kFonts)
        needed.emplace_back(f.family);
    for (std::string_view fallback : kFallbacks)
        needed.emplace_back(fallback);
    for (const std::string& family : needed) {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
        FcFontSet* set = FcFontList(impl_->config, pattern, objects);
        const bool found = set && set->nfont > 0;
        if (set)
            FcFontSetDestroy(set);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        if (!found)
            throw std::runtime_error("card layout: font \"" + family + "\" missing in " + fontDir.string());
    }
    for (std::size_t i = 0; i < kFonts.size(); ++i) {
        for (int size = kFonts[i].minSize; size <= kFonts[i].maxSize; ++size) {
            impl_->descriptions[i].push_back(makeDescription(kFonts[i].family, size));
        }
    }
}

CardLayoutEngine::~CardLayoutEngine() = default;

CardFitResult CardLayoutEngine::fit(std::string_view text, std::string_view fontKey, int fontSize) const
{
    const int font = fontIndex(fontKey);
    checkText(text);
    CardFitResult result;
    // The limit first: a text over it is answered without any layout, so a
    // long one costs no more than a short one.
    if (text.size() > kMaxLayoutBytes) {
        result.characters = static_cast<int>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
        return result;
    }
    result.characters = countClusters(text);
    if (result.characters > kMaxCardCharacters)
        return result;
    const CardFont& f = kFonts[static_cast<std::size_t>(font)];
    Impl::Lease lease(*impl_);
    const int measuredSize = std::clamp(fontSize, kMeasurableMin, kMeasurableMax);
    Measured asked = impl_->measure(lease.context(), text, font, measuredSize);
    const bool inRange = fontSize >= f.minSize && fontSize <= f.maxSize;
    result.linesUsed = fontSize == measuredSize ? asked.lines : 0;
    if (asked.missingGlyphs) {
        // No size prints what no font draws.
        result.unprintable = missingCharacters(asked.layout.get());
        return result;
    }
    result.fits = inRange && asked.fitsBox;
    for (int size = f.maxSize; size >= f.minSize; --size) {
        const bool fitsHere =
            size == fontSize ? asked.fitsBox : impl_->measure(lease.context(), text, font, size).fitsBox;
        if (fitsHere) {
            result.suggestedFontSize = size;
            break;
        }
    }
    return result;
}

std::vector<std::string> CardLayoutEngine::unprintable(const CardAddress& address) const
{
    for (std::string_view s : {std::string_view(address.name), std::string_view(address.street),
                               std::string_view(address.zip), std::string_view(address.city)}) {
        checkText(s);
    }
    FontDescPtr font = makeDescription(kAddressFamily, 11);
    Impl::Lease lease(*impl_);
    std::vector<std::string> out;
    const std::string zipCity = address.zip + " " + address.city;
    for (const std::string* line : {&address.name, &address.street, &zipCity}) {
        LayoutPtr layout = impl_->addressLine(lease.context(), font.get(), kAddressWidth, *line);
        for (std::string& c : missingCharacters(layout.get())) {
            if (std::find(out.begin(), out.end(), c) == out.end())
                out.push_back(std::move(c));
        }
    }
    return out;
}

std::vector<std::string> CardLayoutEngine::lines(std::string_view text, std::string_view fontKey, int fontSize) const
{
    const int font = fontIndex(fontKey);
    checkText(text);
    if (text.empty())
        return {};
    if (text.size() > kMaxLayoutBytes || fontSize < kMeasurableMin || fontSize > kMeasurableMax) {
        throw CardInputError(CardInputError::Kind::sizeOutOfRange, "Text oder Schriftgröße passt nicht auf die Karte.");
    }
    Impl::Lease lease(*impl_);
    return layoutLines(impl_->measure(lease.context(), text, font, fontSize).layout.get());
}

std::vector<unsigned char> CardLayoutEngine::renderPdf(const CardPrintJob& job) const
{
    const int font = fontIndex(job.fontKey);
    const CardFont& f = kFonts[static_cast<std::size_t>(font)];
    if (job.fontSize < f.minSize || job.fontSize > f.maxSize) {
        throw CardInputError(CardInputError::Kind::sizeOutOfRange,
                             "Diese Schriftgröße gibt es für die Schriftart nicht.");
    }
    for (std::string_view s :
         {std::string_view(job.text), std::string_view(job.address.name), std::string_view(job.address.street),
          std::string_view(job.address.zip), std::string_view(job.address.city)}) {
        checkText(s);
    }
    if (job.text.size() > kMaxLayoutBytes) {
        throw CardInputError(CardInputError::Kind::textDoesNotFit, "Der Text passt nicht auf die Karte.");
    }

    // The photo's own bytes go into the PDF; stripping again is lossless and
    // keeps a photo's location out of the print shop's hands even if a caller
    // forgot, and it rejects what is not a whole JPEG.
    std::vector<unsigned char> raw;
    {
        std::ifstream in(job.photoJpeg, std::ios::binary | std::ios::ate);
        if (in) {
            raw.resize(static_cast<std::size_t>(in.tellg()));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
            if (!in)
                raw.clear();
        }
    }
    auto stripped = raw.empty() ? std::nullopt : glimmora::stripPhotoMetadata(raw);
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (stripped) {
        tjhandle tj = tjInitDecompress();
        const int rc = tj ? tjDecompressHeader3(tj, stripped->data(), static_cast<unsigned long>(stripped->size()),
                                                &width, &height, &subsamp, &colorspace)
                          : -1;
        if (tj)
            tjDestroy(tj);
        if (rc != 0)
            stripped.reset();
    }
    if (!stripped || width <= 0 || height <= 0) {
        throw CardInputError(CardInputError::Kind::badPhoto, "Das Foto ist kein lesbares JPEG.");
    }

    if (countClusters(job.text) > kMaxCardCharacters) {
        throw CardInputError(CardInputError::Kind::textDoesNotFit, "Der Text passt nicht auf die Karte.");
    }
    Impl::Lease lease(*impl_);
    Measured text = impl_->measure(lease.context(), job.text, font, job.fontSize);
    if (!text.fitsBox) {
        throw CardInputError(CardInputError::Kind::textDoesNotFit, "Der Text passt nicht auf die Karte.");
    }
    // Never a box on paper: what no font draws is refused, not printed.
    if (text.missingGlyphs) {
        throw CardInputError(CardInputError::Kind::unprintable,
                             unprintableMessage(missingCharacters(text.layout.get())));
    }
    FontDescPtr addressFont = makeDescription(kAddressFamily, 11);
    const std::string zipCity = job.address.zip + " " + job.address.city;
    std::vector<LayoutPtr> addressLines;
    std::vector<std::string> missingInAddress;
    for (const std::string* line : {&job.address.name, &job.address.street, &zipCity}) {
        addressLines.push_back(impl_->addressLine(lease.context(), addressFont.get(), kAddressWidth, *line));
        for (std::string& c : missingCharacters(addressLines.back().get()))
            missingInAddress.push_back(std::move(c));
    }
    if (!missingInAddress.empty()) {
        throw CardInputError(CardInputError::Kind::unprintable, unprintableMessage(missingInAddress));
    }

    std::vector<unsigned char> pdf;
    pdf.reserve(stripped->size() + 512 * 1024); // the photo dominates; fonts and text add little
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            appendStream(static_cast<std::vector<unsigned char>*>(closure), data, length);
            return CAIRO_STATUS_SUCCESS;
        },
        &pdf, CardGeometry::kPageWidth, CardGeometry::kPageHeight));
    CairoPtr cr(cairo_create(surface.get()));

    // Front: the photo covers the page with bleed, centred. The PDF takes the
    // JPEG stream as it is and sizes the image from the JPEG itself, so the
    // surface that carries it is only a stand-in an eighth of the size: a
    // full-size one would cost 48 MB for 12 MP, and cairo copies it whole
    // when it is released. The extra scale maps the stand-in onto the photo.
    {
        const int standInWidth = (width + 7) / 8, standInHeight = (height + 7) / 8;
        SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, standInWidth, standInHeight));
        auto* bytes = new std::vector<unsigned char>(std::move(*stripped));
        if (cairo_surface_set_mime_data(
                image.get(), CAIRO_MIME_TYPE_JPEG, bytes->data(), bytes->size(),
                [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); }, bytes) != CAIRO_STATUS_SUCCESS) {
            delete bytes;
            throw std::runtime_error("card layout: cannot attach the photo");
        }
        const double scale = std::max(CardGeometry::kPageWidth / width, CardGeometry::kPageHeight / height);
        cairo_save(cr.get());
        cairo_translate(cr.get(), (CardGeometry::kPageWidth - width * scale) / 2,
                        (CardGeometry::kPageHeight - height * scale) / 2);
        cairo_scale(cr.get(), scale * width / standInWidth, scale * height / standInHeight);
        cairo_set_source_surface(cr.get(), image.get(), 0, 0);
        cairo_paint(cr.get());
        cairo_restore(cr.get());
        cairo_show_page(cr.get());
    }

    // Back: greeting left, divider, address and stamp box right.
    constexpr double mm = CardGeometry::kMm;
    constexpr double left = CardGeometry::kBleed;
    constexpr double top = CardGeometry::kBleed;
    constexpr double centre = left + CardGeometry::kTrimWidth / 2;
    constexpr double right = left + CardGeometry::kTrimWidth;
    cairo_set_source_rgb(cr.get(), 0.1, 0.1, 0.15);
    cairo_move_to(cr.get(), CardGeometry::kTextLeft, CardGeometry::kTextTop);
    showLayout(cr.get(), text.layout.get(), CardGeometry::kTextLeft, CardGeometry::kTextTop);

    cairo_set_source_rgb(cr.get(), 0.55, 0.55, 0.55);
    cairo_set_line_width(cr.get(), 0.5);
    cairo_move_to(cr.get(), centre, top + 10 * mm);
    cairo_line_to(cr.get(), centre, top + CardGeometry::kTrimHeight - 10 * mm);
    cairo_stroke(cr.get());

    constexpr double stampWidth = 24 * mm, stampHeight = 28 * mm;
    const double dash[] = {2.0, 2.0};
    cairo_set_dash(cr.get(), dash, 2, 0);
    cairo_rectangle(cr.get(), right - 8 * mm - stampWidth, top + 8 * mm, stampWidth, stampHeight);
    cairo_stroke(cr.get());
    cairo_set_dash(cr.get(), nullptr, 0, 0);

    double y = top + 52 * mm;
    for (const LayoutPtr& layout : addressLines) {
        cairo_set_source_rgb(cr.get(), 0.05, 0.05, 0.05);
        cairo_move_to(cr.get(), kAddressLeft, y);
        pango_cairo_show_layout(cr.get(), layout.get());
        cairo_set_source_rgb(cr.get(), 0.55, 0.55, 0.55);
        cairo_move_to(cr.get(), kAddressLeft, y + 6 * mm);
        cairo_line_to(cr.get(), right - 8 * mm, y + 6 * mm);
        cairo_stroke(cr.get());
        y += 10 * mm;
    }
    cairo_show_page(cr.get());
    cr.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("card layout: PDF failed: ") +
                                 cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    surface.reset();
    return withPrintBoxes(pdf, impl_->srgbProfile, CardGeometry::kPageWidth, CardGeometry::kPageHeight,
                          CardGeometry::kBleed);
}

} // namespace zelvo::cards
