#include "http/ReplyWriter.h"

#include "http/RequestChecks.h"
#include "log/Log.h"

#include <boost/beast/http/status.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zelvo::detail {
namespace {

// "Sat, 19 Dec 2026 00:20:09 GMT", formatted once a second per thread and
// without the locale.
std::string_view httpDate()
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cachedAt = 0;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm t{};
        ::gmtime_r(&now, &t);
        const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                                    t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        length = n > 0 ? std::min(std::size_t(n), sizeof text - 1) : 0;
        cachedAt = now;
    }
    return {text, length};
}

void appendNumber(std::string& out, uint64_t n)
{
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

void appendLength(std::string& out, uint64_t n)
{
    out.append("Content-Length: ");
    appendNumber(out, n);
    out.append("\r\n");
}

// A header of ours; one whose value could split the answer is left out.
void appendHeader(std::string& out, std::string_view name, std::string_view value)
{
    if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
        return;
    out.append(name).append(": ").append(value).append("\r\n");
}

void appendStatusLine(std::string& out, int status)
{
    out.append("HTTP/1.1 ");
    appendNumber(out, uint64_t(status));
    out.push_back(' ');
    out.append(view(http::obsolete_reason(http::int_to_status(unsigned(status)))));
    out.append("\r\nDate: ").append(httpDate()).append("\r\n");
}

} // namespace

void ReplyWriter::startHead(int status)
{
    out_.clear();
    streamChunked_ = false;
    appendStatusLine(out_, status);
}

// The headers every answer ends with, and the blank line.
void ReplyWriter::endHead(const Head& head, bool closeAfter)
{
    out_.append("X-Content-Type-Options: nosniff\r\n");
    if (closeAfter)
        out_.append("Connection: close\r\n");
    else if (head.version == 10)
        out_.append("Connection: keep-alive\r\n");
    out_.append("\r\n");
}

void ReplyWriter::prepareJson(Reply& reply, const Head& head, bool closeAfter)
{
    json& body = reply.body;
    body["now_ms"] = nowMs_();
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    out_.append("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n");
    appendLength(out_, text.size());
    for (const auto& [name, value] : reply.headers)
        appendHeader(out_, name, value);
    for (const auto& c : reply.cookies)
        appendHeader(out_, "Set-Cookie", c);
    endHead(head, closeAfter);
    if (head.method != http::verb::head)
        out_.append(text);
}

// False: no such file, answered 404 instead.
bool ReplyWriter::prepareFile(const FileReply& f, const Head& head, bool closeAfter, int& status)
{
    const bool notModified = head.hasIfNoneMatch && !f.etag.empty() && f.etag == head.ifNoneMatch;
    uint64_t size = 0;
    if (!notModified) {
        const int fd = f.opened ? f.opened->release() : ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        size = uint64_t(st.st_size);
        if (head.method == http::verb::head)
            ::close(fd);
        else {
            fileFd_ = fd;
            fileOff_ = 0;
            fileEnd_ = st.st_size;
        }
    } else {
        status = 304;
    }
    startHead(status);
    if (!notModified) {
        if (!f.contentType.empty())
            appendHeader(out_, "Content-Type", f.contentType);
        appendLength(out_, size);
    }
    if (!f.etag.empty())
        appendHeader(out_, "ETag", f.etag);
    if (!f.cacheControl.empty())
        appendHeader(out_, "Cache-Control", f.cacheControl);
    for (const auto& [name, value] : f.headers)
        appendHeader(out_, name, value);
    endHead(head, closeAfter);
    return true;
}

void ReplyWriter::prepareStream(const StreamReply& s, const Head& head, bool& closeAfter)
{
    appendHeader(out_, "Content-Type", s.contentType);
    if (s.size) {
        appendLength(out_, *s.size);
    } else if (head.version == 11) {
        out_.append("Transfer-Encoding: chunked\r\n");
        streamChunked_ = true;
    } else {
        closeAfter = true; // an HTTP/1.0 client reads to the end
    }
    for (const auto& [name, value] : s.headers)
        appendHeader(out_, name, value);
    endHead(head, closeAfter);
}

void ReplyWriter::log(const std::string& clientIp, const std::string& name, int status, double ms) const
{
    if (!accessLog_)
        return;
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s %s %d %.1fms\n", clientIp.c_str(), name.c_str(), status, ms);
    if (n > 0)
        log::access(std::string_view(line, std::min(std::size_t(n), sizeof line - 1)));
}

int ReplyWriter::prepare(Reply reply, const Head& head, bool& closeAfter)
{
    int status = reply.status;
    if (reply.file) {
        if (!prepareFile(*reply.file, head, closeAfter, status))
            return prepare(fail(404, kPhotoMissing), head, closeAfter);
    } else if (reply.stream) {
        startHead(status);
        prepareStream(*reply.stream, head, closeAfter);
        if (head.method != http::verb::head) {
            stream_ = reply.stream;
            spanFd_ = -1;
            streamOff_ = 0;
            streamEnded_ = false;
        }
    } else {
        startHead(status);
        prepareJson(reply, head, closeAfter);
    }
    pending_ = out_.data();
    pendingSize_ = out_.size();
    return status;
}

void ReplyWriter::drop()
{
    if (fileFd_ >= 0) {
        ::close(fileFd_);
        fileFd_ = -1;
    }
    stream_.reset();
    streamBlock_.reset();
    streamBlockSize_ = 0;
}

// Writes what the socket takes without waiting.
ReplyWriter::Sent ReplyWriter::send(std::size_t& sent)
{
    std::size_t slice = 0;
    for (;;) {
        if (slice > kWriteSlice)
            return Sent::Yield;
        ssize_t n = 0;
        if (pendingSize_ > 0) {
            // The head waits for the file's or stream's first bytes to fill
            // its packet; a stream's blocks go as they are, or the last one
            // would wait for more that never comes. So does a head with no
            // body after it.
            const bool head = pending_ >= out_.data() && pending_ < out_.data() + out_.size();
            const bool body = (fileFd_ >= 0 && fileOff_ < fileEnd_) || (stream_ && stream_->size != uint64_t(0));
            const bool more = head && body;
            n = ::send(fd_, pending_, pendingSize_, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n > 0) {
                pending_ += n;
                pendingSize_ -= std::size_t(n);
            }
        } else if (fileFd_ >= 0) {
            if (fileOff_ >= fileEnd_) {
                ::close(fileFd_);
                fileFd_ = -1;
                continue;
            }
            n = ::sendfile(fd_, fileFd_, &fileOff_, std::size_t(std::min<off_t>(fileEnd_ - fileOff_, 1 << 30)));
            if (n == 0) // the file was cut short under us: the length we sent is a lie now
                return Sent::Failed;
        } else if (spanFd_ >= 0) {
            if (spanOff_ >= spanEnd_) {
                spanFd_ = -1; // the stream's own descriptor
                continue;
            }
            n = ::sendfile(fd_, spanFd_, &spanOff_, std::size_t(spanEnd_ - spanOff_));
            if (n == 0) // the file was cut short under us
                return Sent::Failed;
        } else if (stream_) {
            if (!nextStreamBlock())
                return Sent::Failed; // kFailed, or a sized body that ends early
            continue;
        } else {
            return Sent::Done;
        }
        if (n > 0) {
            slice += std::size_t(n);
            sent += std::size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Sent::Blocked;
        return Sent::Failed;
    }
}

// The next block of a streamed body, framed when chunked. A read of 0 bytes
// counts as the end, like kEnd.
bool ReplyWriter::nextStreamBlock()
{
    const std::optional<uint64_t> size = stream_->size;
    if (streamEnded_ || (size && streamOff_ >= *size)) {
        stream_.reset();
        streamBlock_.reset();
        streamBlockSize_ = 0;
        return true;
    }
    std::size_t max = std::max<std::size_t>(stream_->blockSize, 1);
    if (size)
        max = std::size_t(std::min<uint64_t>(max, *size - streamOff_));
    constexpr std::size_t kPrefix = 18; // hex length and CRLF, written in front of the data
    // Not a std::string: resizing one would clear every block before the read.
    if (streamBlockSize_ < kPrefix + max + 2) {
        streamBlockSize_ = kPrefix + std::max<std::size_t>(stream_->blockSize, 1) + 2;
        streamBlock_.reset(new char[streamBlockSize_]);
    }
    if (size && stream_->span) {
        if (const auto span = stream_->span(streamOff_, max)) {
            if (span->fd < 0 || span->length == 0 || span->length > max)
                return false;
            spanFd_ = span->fd;
            spanOff_ = off_t(span->offset);
            spanEnd_ = spanOff_ + off_t(span->length);
            streamOff_ += span->length;
            return true;
        }
    }
    char* const data = streamBlock_.get() + kPrefix;
    const ssize_t n = stream_->read(streamOff_, data, max);
    if (n < StreamReply::kEnd || (n > 0 && std::size_t(n) > max)) // kFailed, or a length gone wrong
        return false;
    if (n == StreamReply::kEnd || n == 0) {
        if (size)
            return false; // shorter than it said
        streamEnded_ = true;
        static constexpr std::string_view kLast = "0\r\n\r\n";
        pending_ = kLast.data();
        pendingSize_ = streamChunked_ ? kLast.size() : 0;
        return true;
    }
    streamOff_ += uint64_t(n);
    if (streamChunked_) {
        char hex[kPrefix];
        const int len = std::snprintf(hex, sizeof hex, "%zx\r\n", std::size_t(n));
        std::memcpy(data - len, hex, std::size_t(len));
        std::memcpy(data + n, "\r\n", 2); // NOLINT(bugprone-not-null-terminated-result): a chunk's CRLF, not a string
        pending_ = data - len;
        pendingSize_ = std::size_t(len) + std::size_t(n) + 2;
    } else {
        pending_ = data;
        pendingSize_ = std::size_t(n);
    }
    return true;
}

} // namespace zelvo::detail
