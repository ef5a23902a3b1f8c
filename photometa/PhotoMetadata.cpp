#include "PhotoMetadata.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace glimmora {
namespace {

constexpr unsigned char kSOI = 0xD8;
constexpr unsigned char kEOI = 0xD9;
constexpr unsigned char kSOS = 0xDA;
constexpr unsigned char kTEM = 0x01;

bool isRst(unsigned char m) { return m >= 0xD0 && m <= 0xD7; }

bool isSof(unsigned char m)
{
    // C4 (DHT), C8 (JPG) and CC (DAC) share the range but are not frames.
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

bool startsWith(std::span<const unsigned char> payload, const char* id, std::size_t idLen)
{
    return payload.size() >= idLen && std::memcmp(payload.data(), id, idLen) == 0;
}

// Whether a segment with a length field survives. Application segments are
// dropped unless a decoder or colour management needs them.
bool keepSegment(unsigned char marker, std::span<const unsigned char> payload)
{
    if (marker == 0xFE) // COM
        return false;
    if (marker >= 0xE0 && marker <= 0xEF) {
        switch (marker) {
        case 0xE0: // JFIF / JFXX
            return startsWith(payload, "JFIF\0", 5) || startsWith(payload, "JFXX\0", 5);
        case 0xE2: // ICC profile chunks; MPF and FlashPix also live in APP2
            return startsWith(payload, "ICC_PROFILE\0", 12);
        case 0xEE: // Adobe: tells the decoder the colour transform
            return startsWith(payload, "Adobe", 5);
        default:
            return false;
        }
    }
    return true;
}

// The offset of the next 0xFF at or after pos, or n. Entropy-coded data is
// almost all of a photo and holds a stuffed 0xFF every few hundred bytes, so
// this search is where the time goes: wide vector compares, no call per hit.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t nextFFAvx2(const unsigned char* p, std::size_t pos, std::size_t n)
{
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    while (pos + 64 <= n) {
        const auto* q = reinterpret_cast<const __m256i*>(p + pos);
        const unsigned lo = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q), ff)));
        const unsigned hi = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), ff)));
        const unsigned long long mask = (static_cast<unsigned long long>(hi) << 32) | lo;
        if (mask)
            return pos + static_cast<std::size_t>(__builtin_ctzll(mask));
        pos += 64;
    }
    const void* hit = pos < n ? std::memchr(p + pos, 0xFF, n - pos) : nullptr;
    return hit ? std::size_t(static_cast<const unsigned char*>(hit) - p) : n;
}
#endif

std::size_t nextFFPortable(const unsigned char* p, std::size_t pos, std::size_t n)
{
    const void* hit = pos < n ? std::memchr(p + pos, 0xFF, n - pos) : nullptr;
    return hit ? std::size_t(static_cast<const unsigned char*>(hit) - p) : n;
}

using NextFF = std::size_t (*)(const unsigned char*, std::size_t, std::size_t);

NextFF pickNextFF()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return nextFFAvx2;
#endif
    return nextFFPortable;
}

} // namespace

std::optional<std::vector<unsigned char>> stripPhotoMetadata(std::span<const unsigned char> in)
{
    const std::size_t n = in.size();
    if (n < 4 || in[0] != 0xFF || in[1] != kSOI)
        return std::nullopt;

    std::vector<unsigned char> out;
    out.reserve(n);
    out.push_back(0xFF);
    out.push_back(kSOI);

    static const NextFF nextFF = pickNextFF();
    bool sawFrame = false;
    bool sawScan = false;
    std::size_t pos = 2;

    while (true) {
        // A marker: one or more 0xFF fill bytes, then the code.
        if (pos >= n || in[pos] != 0xFF)
            return std::nullopt;
        while (pos < n && in[pos] == 0xFF)
            ++pos;
        if (pos >= n)
            return std::nullopt;
        const unsigned char marker = in[pos++];

        if (marker == kEOI) {
            if (!sawScan)
                return std::nullopt;
            out.push_back(0xFF);
            out.push_back(kEOI);
            return out;
        }
        if (marker == 0x00 || marker == kSOI || isRst(marker))
            return std::nullopt; // only valid inside entropy-coded data, or not at all
        if (marker == kTEM) {
            out.push_back(0xFF);
            out.push_back(marker);
            continue;
        }
        if (marker < 0xC0)
            return std::nullopt; // reserved codes never appear in a real file

        if (pos + 2 > n)
            return std::nullopt;
        const std::size_t len = (std::size_t(in[pos]) << 8) | in[pos + 1];
        if (len < 2 || pos + len > n)
            return std::nullopt;
        const std::span<const unsigned char> payload = in.subspan(pos + 2, len - 2);

        if (isSof(marker)) {
            if (len < 8)
                return std::nullopt;
            sawFrame = true;
        }
        if (marker == kSOS && !sawFrame)
            return std::nullopt;

        if (keepSegment(marker, payload)) {
            out.push_back(0xFF);
            out.push_back(marker);
            out.insert(out.end(), in.begin() + std::ptrdiff_t(pos), in.begin() + std::ptrdiff_t(pos + len));
        }
        pos += len;

        if (marker != kSOS)
            continue;

        // Entropy-coded data runs to the next marker other than a stuffed
        // zero or a restart marker. Fill bytes before that marker are not
        // copied, so the output is the same when stripped again.
        sawScan = true;
        std::size_t runStart = pos;
        while (true) {
            pos = nextFF(in.data(), pos, n);
            if (pos + 1 >= n) // scan never ends: truncated
                return std::nullopt;
            const unsigned char next = in[pos + 1];
            if (next == 0x00 || isRst(next)) {
                pos += 2;
                // Copy in slices that are still in the cache from the scan.
                if (pos - runStart >= 32768) {
                    out.insert(out.end(), in.begin() + std::ptrdiff_t(runStart), in.begin() + std::ptrdiff_t(pos));
                    runStart = pos;
                }
                continue;
            }
            if (next == 0xFF) {
                // Fill: drop this byte, keep looking from the next 0xFF.
                out.insert(out.end(), in.begin() + std::ptrdiff_t(runStart), in.begin() + std::ptrdiff_t(pos));
                ++pos;
                runStart = pos;
                continue;
            }
            out.insert(out.end(), in.begin() + std::ptrdiff_t(runStart), in.begin() + std::ptrdiff_t(pos));
            break; // pos is at the 0xFF of the next marker
        }
    }
}

} // namespace glimmora
