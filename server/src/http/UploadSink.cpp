#include "http/UploadSink.h"

#include <StreamedCheck.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace zelvo {

UploadSink::UploadSink(const std::string& scratchDir) : path_(scratchDir + "/upload-XXXXXX")
{
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0)
        path_.clear();
}

UploadSink::~UploadSink()
{
    if (fd_ >= 0 && check_)
        check_->abandon();
    if (fd_ >= 0)
        ::close(fd_);
    if (!path_.empty())
        ::unlink(path_.c_str());
}

bool UploadSink::write(const char* data, std::size_t size)
{
    if (fd_ < 0)
        return false;
    if (kUploadDecodeCheck && !check_ && size > 0)
        check_ = renditions::StreamedCheck::start(fd_);
    bytes_ += int64_t(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    if (check_)
        check_->grew(bytes_);
    return true;
}

void UploadSink::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (check_)
            check_->end(bytes_);
    }
}

} // namespace zelvo
