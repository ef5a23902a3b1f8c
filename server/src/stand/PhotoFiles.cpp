#include "PhotoFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {
namespace fs = std::filesystem;

namespace {

void syncDir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + dir + ": " + std::strerror(errno));
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0)
        throw std::runtime_error("fsync " + dir + ": " + std::strerror(errno));
}

} // namespace

PhotoFiles::PhotoFiles(std::string dataDir) : photos_(dataDir + "/photos"), tmp_(dataDir + "/tmp")
{
    fs::create_directories(photos_);
    fs::create_directories(tmp_);
    ::chmod(photos_.c_str(), 0700);
    ::chmod(tmp_.c_str(), 0700);
}

std::string PhotoFiles::pathOf(int64_t id) const { return photos_ + "/" + std::to_string(id) + ".jpg"; }

std::string PhotoFiles::writeTemp(const unsigned char* data, std::size_t size) const
{
    std::string path = tmp_ + "/photo-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot create a file in " + tmp_ + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error(std::string("write failed: ") + std::strerror(e));
        }
        done += std::size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(path.c_str());
        throw std::runtime_error(std::string("fsync failed: ") + std::strerror(errno));
    }
    return path;
}

void PhotoFiles::publish(const std::string& tempPath, int64_t id) const
{
    if (::rename(tempPath.c_str(), pathOf(id).c_str()) != 0)
        throw std::runtime_error(std::string("rename failed: ") + std::strerror(errno));
    syncDir(photos_);
}

void PhotoFiles::remove(int64_t id) const { ::unlink(pathOf(id).c_str()); }

int PhotoFiles::removeOrphans(const std::function<bool(int64_t)>& hasRow) const
{
    int removed = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
        std::error_code ec;
        if (fs::remove(e.path(), ec))
            ++removed;
    }
    for (const auto& e : fs::directory_iterator(photos_)) {
        const std::string name = e.path().filename().string();
        int64_t id = 0;
        bool named = name.size() > 4 && name.size() <= 23 && name.ends_with(".jpg");
        for (std::size_t i = 0; named && i + 4 < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9')
                named = false;
            else
                id = id * 10 + (name[i] - '0');
        }
        if (!named || !hasRow(id)) {
            std::error_code ec;
            if (fs::remove(e.path(), ec))
                ++removed;
        }
    }
    if (removed)
        syncDir(photos_);
    return removed;
}

} // namespace zelvo
