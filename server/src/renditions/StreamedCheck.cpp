#include "StreamedCheck.h"

#include "TolerableWarnings.h"

// jpeglib.h wants size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace zelvo::renditions {
namespace {

// The photo's bytes in order, from memory, a file, or a file still growing.
//
// Every feed hands them over in whole chunks of kReadChunk bytes, only the
// last one shorter: libjpeg's Huffman decoder reads ahead by a few bytes
// depending on where its buffer ends, which shows in the count of
// "extraneous bytes" it reports, and that count decides a verdict. With the
// same chunks the decoder does the same whatever pieces the body came in.
class Feed {
public:
    virtual ~Feed() = default;
    // The next chunk: points `data` at `max` bytes (in `scratch` or
    // elsewhere), fewer only at the end of the data, and returns how many;
    // 0 at the end, -1 when the check is abandoned or the data cannot be read.
    virtual long next(unsigned char* scratch, std::size_t max, const unsigned char** data) = 0;
};

// Large enough that libjpeg's fast Huffman path, which stops short of a
// buffer's end, decodes nearly all of it (the check then costs what one
// buffer of the whole file does); small enough that a decoder trailing a
// body by one chunk finishes within a millisecond of its last byte.
constexpr std::size_t kReadChunk = 64 * 1024;

// Everything the libjpeg callbacks reach, in one place outside the frame
// that calls setjmp, so nothing of C++ lives across a longjmp.
struct Decoder {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr src{};
    std::jmp_buf jump{};
    Feed* feed = nullptr;
    bool inHeader = true;
    bool anyBytes = false;
    bool abandoned = false;
    bool warning = false; // what refused the photo was a warning, not an error
    char message[JMSG_LENGTH_MAX] = {};
    unsigned char buffer[kReadChunk];
};

Decoder& decoderOf(j_common_ptr c) { return *static_cast<Decoder*>(c->client_data); }

void onError(j_common_ptr c)
{
    Decoder& d = decoderOf(c);
    (*c->err->format_message)(c, d.message);
    std::longjmp(d.jump, 1);
}

// While the header is read, any warning refuses the photo (reading the header
// with TurboJPEG, as the upload does first, fails on one too). In the data,
// every warning is judged, not only the first: padding before one restart
// marker must not excuse a premature end after it.
void onMessage(j_common_ptr c, int level)
{
    if (level >= 0)
        return; // trace output
    Decoder& d = decoderOf(c);
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    ++c->err->num_warnings;
    if (d.inHeader || !tolerableWarning(text)) {
        std::memcpy(d.message, text, sizeof text);
        d.warning = true;
        std::longjmp(d.jump, 1);
    }
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr c)
{
    Decoder& d = decoderOf(reinterpret_cast<j_common_ptr>(c));
    const unsigned char* data = nullptr;
    const long n = d.feed->next(d.buffer, sizeof d.buffer, &data);
    if (n < 0) {
        d.abandoned = true;
        std::longjmp(d.jump, 1);
    }
    if (n == 0) {
        // What a JPEG in memory does at its end: no bytes at all is an
        // error, data cut short a warning and a made-up end marker.
        if (!d.anyBytes)
            ERREXIT(c, JERR_INPUT_EMPTY);
        static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
        WARNMS(c, JWRN_JPEG_EOF);
        d.src.next_input_byte = kEnd;
        d.src.bytes_in_buffer = 2;
        return TRUE;
    }
    d.anyBytes = true;
    d.src.next_input_byte = data;
    d.src.bytes_in_buffer = std::size_t(n);
    return TRUE;
}

void skipInput(j_decompress_ptr c, long count)
{
    jpeg_source_mgr& s = *c->src;
    if (count <= 0)
        return;
    while (count > long(s.bytes_in_buffer)) {
        count -= long(s.bytes_in_buffer);
        fillInput(c);
    }
    s.next_input_byte += count;
    s.bytes_in_buffer -= std::size_t(count);
}

// Decodes every row at 1/8 scale, one row group at a time: the memory is the
// scaled rows and libjpeg's own state, never the declared picture. True when
// the data decoded to its declared size; else d.message says why.
bool decodeAll(Decoder& d, DecodeCheck& check)
{
    d.cinfo.err = jpeg_std_error(&d.err);
    d.err.error_exit = onError;
    d.err.emit_message = onMessage;
    d.cinfo.client_data = &d;
    if (setjmp(d.jump)) {
        jpeg_destroy_decompress(&d.cinfo);
        return false;
    }
    jpeg_create_decompress(&d.cinfo);
    d.src.init_source = initSource;
    d.src.fill_input_buffer = fillInput;
    d.src.skip_input_data = skipInput;
    d.src.resync_to_restart = jpeg_resync_to_restart;
    d.src.term_source = termSource;
    d.cinfo.src = &d.src;

    jpeg_read_header(&d.cinfo, TRUE);
    d.inHeader = false;
    check.declared = {int(d.cinfo.image_width), int(d.cinfo.image_height)};
    if (std::int64_t(d.cinfo.image_width) * d.cinfo.image_height > kMaxPixels) {
        std::snprintf(d.message, sizeof d.message, "declared size %u x %u is too large", d.cinfo.image_width,
                      d.cinfo.image_height);
        jpeg_destroy_decompress(&d.cinfo);
        return false;
    }
    // 1/8 is the cheapest decode that still reads every entropy-coded bit;
    // the pixel format is the renditions', so the same colour spaces pass.
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = 8;
    d.cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d.cinfo);
    JSAMPARRAY rows = (*d.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d.cinfo), JPOOL_IMAGE,
                                                   d.cinfo.output_width * JDIMENSION(d.cinfo.output_components),
                                                   JDIMENSION(d.cinfo.rec_outbuf_height));
    while (d.cinfo.output_scanline < d.cinfo.output_height)
        jpeg_read_scanlines(&d.cinfo, rows, JDIMENSION(d.cinfo.rec_outbuf_height));
    jpeg_finish_decompress(&d.cinfo);
    jpeg_destroy_decompress(&d.cinfo);
    return true;
}

DecodeCheck runCheck(Feed& feed)
{
    DecodeCheck check;
    auto d = std::make_unique<Decoder>();
    d->feed = &feed;
    if (decodeAll(*d, check)) {
        check.ok = true;
        return check;
    }
    if (d->abandoned)
        check.detail = "error: the check was abandoned or its data could not be read";
    else
        check.detail = std::string(d->warning ? "warning: " : "error: ") + d->message;
    return check;
}

class MemoryFeed final : public Feed {
public:
    explicit MemoryFeed(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    long next(unsigned char*, std::size_t max, const unsigned char** data) override
    {
        const std::size_t n = std::min(max, bytes_.size() - at_);
        *data = bytes_.data() + at_;
        at_ += n;
        return long(n);
    }

private:
    std::span<const unsigned char> bytes_;
    std::size_t at_ = 0;
};

// Fills `buf` from `fd` at `offset`: `size` bytes, fewer at the end of the
// file; -1 on an error.
long readFully(int fd, std::int64_t offset, unsigned char* buf, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buf + got, size - got, off_t(offset) + off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return long(got);
}

// Reads a descriptor from its start until a read gives nothing.
class FileFeed final : public Feed {
public:
    explicit FileFeed(int fd) : fd_(fd) {}
    long next(unsigned char* scratch, std::size_t max, const unsigned char** data) override
    {
        const long n = readFully(fd_, at_, scratch, max);
        if (n > 0)
            at_ += n;
        *data = scratch;
        return n;
    }

private:
    int fd_;
    std::int64_t at_ = 0;
};

} // namespace

DecodeCheck checkDecodesToDeclaredSize(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DecodeCheck failed;
        failed.detail = "error: cannot open " + path;
        return failed;
    }
    FileFeed feed(fd);
    DecodeCheck check = runCheck(feed);
    ::close(fd);
    return check;
}

DecodeCheck checkDecodesToDeclaredSize(std::span<const unsigned char> jpeg)
{
    MemoryFeed feed(jpeg);
    return runCheck(feed);
}

std::shared_ptr<StreamedCheck> StreamedCheck::start(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    std::shared_ptr<StreamedCheck> check(new StreamedCheck(copy));
    try {
        check->thread_ = std::thread([self = check.get()] { self->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return check;
}

StreamedCheck::StreamedCheck(int fd) : fd_(fd) {}

StreamedCheck::~StreamedCheck()
{
    abandon();
    if (thread_.joinable())
        thread_.join();
    ::close(fd_);
}

void StreamedCheck::grew(std::int64_t length)
{
    {
        std::lock_guard lock(mutex_);
        available_ = std::max(available_, length);
        // Most pieces do not complete the chunk the decoder waits for.
        if (available_ < awaited_)
            return;
    }
    changed_.notify_all();
}

void StreamedCheck::end(std::int64_t length)
{
    {
        std::lock_guard lock(mutex_);
        available_ = std::max(available_, length);
        ended_ = true;
    }
    changed_.notify_all();
}

void StreamedCheck::abandon()
{
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_all();
}

DecodeCheck StreamedCheck::result()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return verdict_.has_value(); });
    return *verdict_;
}

long StreamedCheck::readAt(std::int64_t offset, unsigned char* buf, std::size_t max)
{
    std::size_t want = 0;
    {
        // A whole chunk, or the rest once the body is complete.
        std::unique_lock lock(mutex_);
        awaited_ = offset + std::int64_t(max);
        changed_.wait(lock, [&] { return abandoned_ || ended_ || available_ >= awaited_; });
        if (abandoned_)
            return -1;
        if (available_ <= offset)
            return 0;
        want = std::size_t(std::min<std::int64_t>(available_ - offset, std::int64_t(max)));
    }
    const long n = readFully(fd_, offset, buf, want);
    return n == long(want) ? n : -1;
}

void StreamedCheck::run()
{
    class Growing final : public Feed {
    public:
        explicit Growing(StreamedCheck& check) : check_(check) {}
        long next(unsigned char* scratch, std::size_t max, const unsigned char** data) override
        {
            const long n = check_.readAt(at_, scratch, max);
            if (n > 0)
                at_ += n;
            *data = scratch;
            return n;
        }

    private:
        StreamedCheck& check_;
        std::int64_t at_ = 0;
    };
    Growing feed(*this);
    DecodeCheck check;
    try {
        check = runCheck(feed);
    } catch (const std::exception& e) {
        check.detail = std::string("error: ") + e.what();
    }
    {
        std::lock_guard lock(mutex_);
        verdict_ = std::move(check);
    }
    changed_.notify_all();
}

} // namespace zelvo::renditions
