#include "PhotoMetadata.h"

#include <algorithm>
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
        const unsigned hi =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), ff)));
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

namespace {

// Where stripped bytes go: a vector that grows, or memory the caller made
// room in (never more than the input's size: stripping only drops bytes).
struct VectorSink {
    std::vector<unsigned char>& out;
    void put(const unsigned char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
    void put2(unsigned char a, unsigned char b)
    {
        out.push_back(a);
        out.push_back(b);
    }
};

struct PointerSink {
    unsigned char* out;
    std::size_t size = 0;
    void put(const unsigned char* p, std::size_t n)
    {
        std::memcpy(out + size, p, n);
        size += n;
    }
    void put2(unsigned char a, unsigned char b)
    {
        out[size++] = a;
        out[size++] = b;
    }
};

template <typename Sink>
bool stripWalk(std::span<const unsigned char> in, Sink& sink)
{
    const std::size_t n = in.size();
    if (n < 4 || in[0] != 0xFF || in[1] != kSOI)
        return false;
    sink.put2(0xFF, kSOI);

    static const NextFF nextFF = pickNextFF();
    bool sawFrame = false;
    bool sawScan = false;
    std::size_t pos = 2;

    while (true) {
        // A marker: one or more 0xFF fill bytes, then the code.
        if (pos >= n || in[pos] != 0xFF)
            return false;
        while (pos < n && in[pos] == 0xFF)
            ++pos;
        if (pos >= n)
            return false;
        const unsigned char marker = in[pos++];

        if (marker == kEOI) {
            if (!sawScan)
                return false;
            sink.put2(0xFF, kEOI);
            return true;
        }
        if (marker == 0x00 || marker == kSOI || isRst(marker))
            return false; // only valid inside entropy-coded data, or not at all
        if (marker == kTEM) {
            sink.put2(0xFF, marker);
            continue;
        }
        if (marker < 0xC0)
            return false; // reserved codes never appear in a real file

        if (pos + 2 > n)
            return false;
        const std::size_t len = (std::size_t(in[pos]) << 8) | in[pos + 1];
        if (len < 2 || pos + len > n)
            return false;
        const std::span<const unsigned char> payload = in.subspan(pos + 2, len - 2);

        if (isSof(marker)) {
            if (len < 8)
                return false;
            sawFrame = true;
        }
        if (marker == kSOS && !sawFrame)
            return false;

        if (keepSegment(marker, payload)) {
            sink.put2(0xFF, marker);
            sink.put(in.data() + pos, len);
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
                return false;
            const unsigned char next = in[pos + 1];
            if (next == 0x00 || isRst(next)) {
                pos += 2;
                // Copy in slices that are still in the cache from the scan.
                if (pos - runStart >= 32768) {
                    sink.put(in.data() + runStart, pos - runStart);
                    runStart = pos;
                }
                continue;
            }
            if (next == 0xFF) {
                // Fill: drop this byte, keep looking from the next 0xFF.
                sink.put(in.data() + runStart, pos - runStart);
                ++pos;
                runStart = pos;
                continue;
            }
            sink.put(in.data() + runStart, pos - runStart);
            break; // pos is at the 0xFF of the next marker
        }
    }
}

} // namespace

std::optional<std::vector<unsigned char>> stripPhotoMetadata(std::span<const unsigned char> in)
{
    std::vector<unsigned char> out;
    out.reserve(in.size());
    VectorSink sink{out};
    if (!stripWalk(in, sink))
        return std::nullopt;
    return out;
}

std::optional<std::size_t> stripPhotoMetadataInto(std::span<const unsigned char> in, std::span<unsigned char> out)
{
    if (out.size() < in.size())
        return std::nullopt;
    PointerSink sink{out.data()};
    if (!stripWalk(in, sink))
        return std::nullopt;
    return sink.size;
}

} // namespace glimmora

namespace glimmora {

std::optional<int> exifOrientation(std::span<const unsigned char> p)
{
    if (!startsWith(p, "Exif\0\0", 6))
        return std::nullopt;
    const std::span<const unsigned char> tiff = p.subspan(6);
    if (tiff.size() < 8)
        return std::nullopt;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return std::nullopt;
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::size_t {
        return little ? std::size_t(u16(at)) | std::size_t(u16(at + 2)) << 16
                      : std::size_t(u16(at)) << 16 | std::size_t(u16(at + 2));
    };
    if (u16(2) != 42)
        return std::nullopt;
    const std::size_t ifd = u32(4);
    if (ifd > tiff.size() || tiff.size() - ifd < 2)
        return std::nullopt;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + std::size_t(i) * 12;
        if (entry + 12 > tiff.size())
            return std::nullopt;
        if (u16(entry) != 0x0112)
            continue;
        if (u16(entry + 2) != 3) // SHORT
            return std::nullopt;
        const unsigned v = u16(entry + 8);
        if (v < 1 || v > 8)
            return std::nullopt;
        return int(v);
    }
    return std::nullopt;
}

std::int64_t StreamingStripper::Frame::coefficientBytes() const
{
    int hMax = 1, vMax = 1;
    for (const auto& [h, v] : sampling) {
        hMax = std::max(hMax, h);
        vMax = std::max(vMax, v);
    }
    auto blocks = [](std::int64_t pixels, int factor, int max) {
        const std::int64_t samples = (pixels * factor + max - 1) / max;
        return (samples + 7) / 8;
    };
    std::int64_t total = 0;
    for (const auto& [h, v] : sampling)
        total += blocks(width, std::max(1, h), hMax) * blocks(height, std::max(1, v), vMax) * 64 * 2;
    return total;
}

StreamingStripper::StreamingStripper(Out out) : out_(std::move(out)) { pending_.reserve(64 * 1024); }

bool StreamingStripper::fail()
{
    state_ = State::Failed;
    pending_.clear();
    return false;
}

bool StreamingStripper::put(const unsigned char* data, std::size_t size)
{
    if (pending_.size() + size > pending_.capacity() && !flush())
        return false;
    if (size >= pending_.capacity())
        return out_(data, size) || fail();
    pending_.insert(pending_.end(), data, data + size);
    return true;
}

bool StreamingStripper::flush()
{
    if (pending_.empty())
        return true;
    const bool ok = out_(pending_.data(), pending_.size());
    pending_.clear();
    return ok || fail();
}

// A marker's code has been read (its 0xFF fill before it dropped).
bool StreamingStripper::marker(unsigned char m)
{
    if (m == kEOI) {
        if (!sawScan_)
            return fail();
        const unsigned char eoi[2] = {0xFF, kEOI};
        if (!put(eoi, 2))
            return false;
        state_ = State::Done;
        return true;
    }
    if (m == 0x00 || m == kSOI || isRst(m))
        return fail();
    if (m == kTEM) {
        const unsigned char tem[2] = {0xFF, kTEM};
        state_ = State::MarkerStart;
        return put(tem, 2);
    }
    if (m < 0xC0)
        return fail();
    code_ = m;
    segment_.assign({0xFF, m});
    state_ = State::Length;
    return true;
}

// segment_ holds the whole segment: keep or drop it, then go on.
bool StreamingStripper::segmentDone()
{
    const std::size_t len = (std::size_t(segment_[2]) << 8) | segment_[3];
    const std::span<const unsigned char> payload(segment_.data() + 4, segment_.size() - 4);
    if (isSof(code_)) {
        if (len < 8)
            return fail();
        if (!sawFrame_) {
            frame_.marker = code_;
            frame_.height = (int(payload[1]) << 8) | payload[2];
            frame_.width = (int(payload[3]) << 8) | payload[4];
            const std::size_t n = payload[5];
            for (std::size_t i = 0; i < n && 6 + i * 3 + 2 < payload.size(); ++i) {
                const unsigned char f = payload[6 + i * 3 + 1];
                frame_.sampling.emplace_back(f >> 4, f & 0x0F);
            }
        }
        sawFrame_ = true;
    }
    if (code_ == kSOS && !sawFrame_)
        return fail();
    if (code_ == 0xE1 && !sawExif_ && startsWith(payload, "Exif\0\0", 6)) {
        sawExif_ = true;
        orientation_ = exifOrientation(payload).value_or(1);
    }
    if (keepSegment(code_, payload) && !put(segment_.data(), segment_.size()))
        return false;
    if (code_ == kSOS) {
        sawScan_ = true;
        state_ = State::Entropy;
    } else {
        state_ = State::MarkerStart;
    }
    return true;
}

bool StreamingStripper::feed(const unsigned char* data, std::size_t n)
{
    static const NextFF nextFF = pickNextFF();
    std::size_t pos = 0;
    while (pos < n) {
        switch (state_) {
        case State::Failed:
            return false;
        case State::Done:
            return true;
        case State::Soi:
            // Both bytes may come in separate pieces.
            segment_.push_back(data[pos++]);
            if (segment_.size() == 2) {
                if (segment_[0] != 0xFF || segment_[1] != kSOI)
                    return fail();
                segment_.clear();
                const unsigned char soi[2] = {0xFF, kSOI};
                if (!put(soi, 2))
                    return false;
                state_ = State::MarkerStart;
            } else if (segment_[0] != 0xFF) {
                return fail();
            }
            break;
        case State::MarkerStart:
            if (data[pos++] != 0xFF)
                return fail();
            state_ = State::MarkerFill;
            break;
        case State::MarkerFill: {
            const unsigned char m = data[pos++];
            if (m != 0xFF && !marker(m))
                return false;
            break;
        }
        case State::Length:
            segment_.push_back(data[pos++]);
            if (segment_.size() == 4) {
                const std::size_t len = (std::size_t(segment_[2]) << 8) | segment_[3];
                if (len < 2)
                    return fail();
                need_ = len - 2;
                state_ = State::Payload;
                if (need_ == 0 && !segmentDone())
                    return false;
            }
            break;
        case State::Payload: {
            const std::size_t take = std::min(need_, n - pos);
            segment_.insert(segment_.end(), data + pos, data + pos + take);
            pos += take;
            need_ -= take;
            if (need_ == 0 && !segmentDone())
                return false;
            break;
        }
        case State::Entropy: {
            const std::size_t ff = nextFF(data, pos, n);
            if (!put(data + pos, ff - pos))
                return false;
            pos = ff;
            if (pos < n) {
                ++pos;
                state_ = State::EntropyFF;
            }
            break;
        }
        case State::EntropyFF: {
            const unsigned char next = data[pos++];
            if (next == 0x00 || isRst(next)) {
                const unsigned char pair[2] = {0xFF, next};
                if (!put(pair, 2))
                    return false;
                state_ = State::Entropy;
            } else if (next != 0xFF) { // 0xFF: fill, dropped; look at what follows
                if (!marker(next))
                    return false;
            }
            break;
        }
        }
    }
    return state_ != State::Failed;
}

bool StreamingStripper::finish()
{
    if (state_ != State::Done)
        return fail();
    return flush();
}

} // namespace glimmora
