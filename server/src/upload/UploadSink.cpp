#include "upload/UploadSink.h"

#include "stand/Crypto.h"

#include <Upright.h>

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

namespace zelvo {
namespace {
// Enough for a JPEG's SOI and a HEIF's ftyp box with its major brand.
constexpr std::size_t kHeadBytes = 12;
} // namespace

UploadSink::UploadSink(const std::string& scratchDir) : path_(scratchDir + "/upload-XXXXXX")
{
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
        inode_ = st.st_ino;
    if (fd_ < 0)
        path_.clear();
    crypto_generichash_init(&hash_, nullptr, 0, kContentTagBytes);
}

UploadSink::~UploadSink()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The handler may have made the file a photo, and the name may belong
    // to another upload's file by now: only our own file goes.
    struct stat st {};
    if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_)
        ::unlink(path_.c_str());
}

bool UploadSink::store(const unsigned char* data, std::size_t size)
{
    crypto_generichash_update(&hash_, data, size);
    crc_ = libdeflate_crc32(crc_, data, size);
    stored_ += int64_t(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

bool UploadSink::start()
{
    started_ = true;
    const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
    if (head_.size() >= 2 && h[0] == 0xFF && h[1] == 0xD8) {
        kind_ = ReceivedPhoto::Kind::Jpeg;
        stripper_.emplace([this](const unsigned char* d, std::size_t n) { return store(d, n); });
    } else if (renditions::isHeif({h, head_.size()})) {
        kind_ = ReceivedPhoto::Kind::Heif;
    }
    const std::string head = std::move(head_);
    head_.clear();
    return consume(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

bool UploadSink::consume(const unsigned char* d, std::size_t size)
{
    if (stripper_) {
        // A JPEG that goes wrong is still read to its end (the answer says
        // what is wrong with it), but nothing more is written.
        if (jpegOk_ && !stripper_->feed(d, size))
            jpegOk_ = false;
        return !failed_;
    }
    return store(d, size);
}

bool UploadSink::write(const char* data, std::size_t size)
{
    if (fd_ < 0 || failed_)
        return false;
    bytes_ += int64_t(size);
    if (!started_) {
        const std::size_t take = std::min(size, kHeadBytes - head_.size());
        head_.append(data, take);
        if (head_.size() < kHeadBytes)
            return true;
        if (!start())
            return false;
        data += take;
        size -= take;
    }
    return consume(reinterpret_cast<const unsigned char*>(data), size);
}

void UploadSink::close()
{
    if (fd_ < 0)
        return;
    if (!started_ && !head_.empty())
        start();
    auto r = std::make_shared<ReceivedPhoto>();
    r->kind = kind_;
    if (stripper_) {
        r->wellFormed = jpegOk_ && stripper_->finish();
        r->orientation = stripper_->orientation();
        const auto& f = stripper_->frame();
        r->width = f.width;
        r->height = f.height;
        r->multiScan = f.multiScan();
        r->coefficientBytes = f.coefficientBytes();
    }
    r->storedBytes = stored_;
    unsigned char tag[kContentTagBytes];
    crypto_generichash_final(&hash_, tag, sizeof tag);
    r->contentTag = hexOf(tag, sizeof tag);
    r->crc32 = crc_;
    received_ = std::move(r);
    ::close(fd_);
    fd_ = -1;
}

} // namespace zelvo
