#include "zip/ZipStream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace zelvo {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008; // CRC after the data
constexpr uint16_t kVersionPlain = 20;       // data descriptors
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kFileMode = 0100644u << 16; // a regular file, rw-r--r--
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

constexpr uint64_t kLocalFixed = 30;
constexpr uint64_t kCentralFixed = 46;
constexpr uint64_t kZip64EndLen = 56;
constexpr uint64_t kZip64LocatorLen = 20;
constexpr uint64_t kEndLen = 22;

void put16(std::string& out, uint16_t v)
{
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

void put64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : uint32_t(v); }

} // namespace

void setDosTime(ZipEntry& entry, std::time_t when)
{
    std::tm tm{};
    if (!localtime_r(&when, &tm) || tm.tm_year < 80) {
        entry.dosDate = (1 << 5) | 1; // 1980-01-01
        entry.dosTime = 0;
        return;
    }
    entry.dosDate = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    entry.dosTime = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

ZipStream::ZipStream(std::vector<ZipEntry> entries, Open open)
    : entries_(std::move(entries)), crcs_(entries_.size(), 0), open_(std::move(open))
{
    offsets_.reserve(entries_.size());
    uint64_t at = 0;
    for (const ZipEntry& e : entries_) {
        if (e.name.empty() || e.name.size() > kMax16)
            throw std::invalid_argument("a ZIP entry needs a name of 1 to 65535 bytes");
        const bool big = e.size >= kMax32;
        offsets_.push_back(at);
        at += kLocalFixed + e.name.size() + (big ? 20 : 0) + e.size + (big ? 24 : 16);
    }
    centralStart_ = at;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const uint64_t extra = (bigEntry(i) ? 16 : 0) + (farEntry(i) ? 8 : 0);
        centralSize_ += kCentralFixed + entries_[i].name.size() + (extra ? 4 + extra : 0);
    }
    zip64End_ = entries_.size() >= kMax16 || centralStart_ >= kMax32 || centralSize_ >= kMax32;
    size_ = centralStart_ + centralSize_ + (zip64End_ ? kZip64EndLen + kZip64LocatorLen : 0) + kEndLen;

    if (entries_.empty()) {
        phase_ = Phase::End;
        queueEnd();
    } else {
        queueLocal(0);
    }
}

bool ZipStream::bigEntry(std::size_t i) const { return entries_[i].size >= kMax32; }

bool ZipStream::farEntry(std::size_t i) const { return offsets_[i] >= kMax32; }

void ZipStream::queueLocal(std::size_t i)
{
    const ZipEntry& e = entries_[i];
    const bool big = bigEntry(i);
    pending_.clear();
    pendingAt_ = 0;
    put32(pending_, kLocalSig);
    put16(pending_, big ? kVersionZip64 : kVersionPlain);
    put16(pending_, kFlagDescriptor);
    put16(pending_, 0); // stored
    put16(pending_, e.dosTime);
    put16(pending_, e.dosDate);
    // The CRC is not known yet; the sizes are, and readers that walk the
    // local headers without the central directory can use them.
    put32(pending_, 0);
    put32(pending_, clamp32(e.size));
    put32(pending_, clamp32(e.size));
    put16(pending_, uint16_t(e.name.size()));
    put16(pending_, big ? 20 : 0);
    pending_ += e.name;
    if (big) {
        put16(pending_, kZip64Extra);
        put16(pending_, 16);
        put64(pending_, e.size);
        put64(pending_, e.size);
    }
}

void ZipStream::queueDescriptor(std::size_t i)
{
    pending_.clear();
    pendingAt_ = 0;
    put32(pending_, kDescriptorSig);
    put32(pending_, crcs_[i]);
    // 64-bit sizes exactly when the local header carries a ZIP64 field.
    if (bigEntry(i)) {
        put64(pending_, entries_[i].size);
        put64(pending_, entries_[i].size);
    } else {
        put32(pending_, uint32_t(entries_[i].size));
        put32(pending_, uint32_t(entries_[i].size));
    }
}

void ZipStream::queueCentral(std::size_t i)
{
    const ZipEntry& e = entries_[i];
    const bool big = bigEntry(i);
    const bool far = farEntry(i);
    const uint16_t extra = uint16_t((big ? 16 : 0) + (far ? 8 : 0));
    const uint16_t version = (big || far) ? kVersionZip64 : kVersionPlain;
    pending_.clear();
    pendingAt_ = 0;
    put32(pending_, kCentralSig);
    put16(pending_, kMadeByUnix | version);
    put16(pending_, version);
    put16(pending_, kFlagDescriptor);
    put16(pending_, 0);
    put16(pending_, e.dosTime);
    put16(pending_, e.dosDate);
    put32(pending_, crcs_[i]);
    put32(pending_, clamp32(e.size));
    put32(pending_, clamp32(e.size));
    put16(pending_, uint16_t(e.name.size()));
    put16(pending_, extra ? uint16_t(4 + extra) : 0);
    put16(pending_, 0); // comment
    put16(pending_, 0); // disk
    put16(pending_, 0); // internal attributes
    put32(pending_, kFileMode);
    put32(pending_, clamp32(offsets_[i]));
    pending_ += e.name;
    if (extra) {
        // Only the fields whose classic slot reads 0xFFFFFFFF, in this order.
        put16(pending_, kZip64Extra);
        put16(pending_, extra);
        if (big) {
            put64(pending_, e.size);
            put64(pending_, e.size);
        }
        if (far)
            put64(pending_, offsets_[i]);
    }
}

void ZipStream::queueEnd()
{
    pending_.clear();
    pendingAt_ = 0;
    const uint64_t count = entries_.size();
    const uint64_t zip64At = centralStart_ + centralSize_;
    if (zip64End_) {
        put32(pending_, kZip64EndSig);
        put64(pending_, kZip64EndLen - 12);
        put16(pending_, kMadeByUnix | kVersionZip64);
        put16(pending_, kVersionZip64);
        put32(pending_, 0);
        put32(pending_, 0);
        put64(pending_, count);
        put64(pending_, count);
        put64(pending_, centralSize_);
        put64(pending_, centralStart_);
        put32(pending_, kZip64LocatorSig);
        put32(pending_, 0);
        put64(pending_, zip64At);
        put32(pending_, 1);
    }
    const uint16_t count16 = count >= kMax16 ? kMax16 : uint16_t(count);
    put32(pending_, kEndSig);
    put16(pending_, 0);
    put16(pending_, 0);
    put16(pending_, count16);
    put16(pending_, count16);
    put32(pending_, clamp32(centralSize_));
    put32(pending_, clamp32(centralStart_));
    put16(pending_, 0);
}

bool ZipStream::advance()
{
    switch (phase_) {
    case Phase::Local:
        source_ = open_(index_, entries_[index_]);
        if (!source_)
            return false;
        left_ = entries_[index_].size;
        crc_ = 0;
        phase_ = Phase::Data;
        return true;
    case Phase::Data:
        source_.reset();
        crcs_[index_] = entries_[index_].crc32.value_or(crc_);
        queueDescriptor(index_);
        phase_ = Phase::Descriptor;
        return true;
    case Phase::Descriptor:
        if (++index_ < entries_.size()) {
            if (pos_ != offsets_[index_])
                return false;
            queueLocal(index_);
            phase_ = Phase::Local;
            return true;
        }
        if (pos_ != centralStart_)
            return false;
        index_ = 0;
        queueCentral(0);
        phase_ = Phase::Central;
        return true;
    case Phase::Central:
        if (++index_ < entries_.size()) {
            queueCentral(index_);
            return true;
        }
        queueEnd();
        phase_ = Phase::End;
        return true;
    case Phase::End:
        phase_ = Phase::Done;
        return pos_ == size_;
    case Phase::Done:
        return true;
    }
    return false;
}

ssize_t ZipStream::read(uint64_t offset, char* buf, std::size_t max)
{
    if (failed_ || offset != pos_) {
        failed_ = true;
        return -1;
    }
    std::size_t done = 0;
    while (done < max && phase_ != Phase::Done) {
        if (phase_ == Phase::Data && left_ > 0) {
            if (spans_ && done > 0 && source_->fd() >= 0)
                break; // the data goes by span()
            const std::size_t want = std::size_t(std::min<uint64_t>(max - done, left_));
            // With the sum known, span() did not read: the source's own
            // position is behind, the file's offset is not.
            const bool known = entries_[index_].crc32 && source_->fd() >= 0;
            const uint64_t at = entries_[index_].size - left_;
            const ssize_t n =
                known ? ::pread(source_->fd(), buf + done, want, off_t(at)) : source_->read(buf + done, want);
            if (n <= 0 || std::size_t(n) > want) { // gone, cut short, or lying
                failed_ = true;
                source_.reset();
                return -1;
            }
            if (!known)
                crc_ = libdeflate_crc32(crc_, buf + done, std::size_t(n));
            left_ -= uint64_t(n);
            done += std::size_t(n);
            pos_ += uint64_t(n);
            continue;
        }
        if (phase_ != Phase::Data && pendingAt_ < pending_.size()) {
            const std::size_t n = std::min(max - done, pending_.size() - pendingAt_);
            std::memcpy(buf + done, pending_.data() + pendingAt_, n);
            pendingAt_ += n;
            done += n;
            pos_ += n;
            continue;
        }
        if (!advance()) {
            failed_ = true;
            source_.reset();
            return -1;
        }
    }
    return ssize_t(done);
}

std::optional<ZipStream::Span> ZipStream::span(uint64_t offset, std::size_t max)
{
    spans_ = true;
    if (failed_ || offset != pos_ || phase_ != Phase::Data || left_ == 0 || max == 0 || source_->fd() < 0)
        return std::nullopt;
    const std::size_t want = std::size_t(std::min<uint64_t>(max, left_));
    if (scratch_.size() < want)
        scratch_.resize(want);
    const uint64_t at = entries_[index_].size - left_;
    if (entries_[index_].crc32) {
        // Summed when it was filed: nothing to read. A file cut short
        // meanwhile shows in what sendfile manages to send.
        left_ -= want;
        pos_ += want;
        return Span{source_->fd(), at, want};
    }
    std::size_t got = 0;
    while (got < want) { // the whole stretch, so that what is sent is what was summed
        const ssize_t n = source_->read(scratch_.data() + got, want - got);
        if (n <= 0 || std::size_t(n) > want - got) {
            failed_ = true; // the next read() says so
            source_.reset();
            return std::nullopt;
        }
        got += std::size_t(n);
    }
    crc_ = libdeflate_crc32(crc_, scratch_.data(), want);
    left_ -= want;
    pos_ += want;
    return Span{source_->fd(), at, want};
}

} // namespace zelvo
