#include "DurableFile.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zelvo::files {
namespace {

[[noreturn]] void throwErrno(int e, const std::string& what)
{
    throw std::system_error(e, std::generic_category(), what);
}

} // namespace

void syncFolder(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno(errno, "cannot open " + dir);
    const int rc = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    if (rc != 0)
        throwErrno(e, "fsync of " + dir + " failed");
}

std::string writeSyncedTemp(std::string pattern, const unsigned char* data, std::size_t size)
{
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throwErrno(errno, "cannot create " + pattern);
    auto fail = [&](int e, const std::string& what) {
        ::close(fd);
        ::unlink(pattern.c_str());
        throwErrno(e, what + " " + pattern + " failed");
    };
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n == 0 ? EIO : errno, "write of");
        done += std::size_t(n);
    }
    if (::fsync(fd) != 0)
        fail(errno, "fsync of");
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(pattern.c_str());
        throwErrno(e, "close of " + pattern + " failed");
    }
    return pattern;
}

void publish(const std::string& temp, const std::string& target)
{
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        throwErrno(e, "rename to " + target + " failed");
    }
    const auto slash = target.rfind('/');
    syncFolder(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : target.substr(0, slash));
}

void writeDurably(const std::string& dir, const std::string& name, const std::string& tempPrefix,
                  const unsigned char* data, std::size_t size)
{
    publish(writeSyncedTemp(dir + "/" + tempPrefix + "XXXXXX", data, size), dir + "/" + name);
}

} // namespace zelvo::files
