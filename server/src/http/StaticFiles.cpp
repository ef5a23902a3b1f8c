#include "http/StaticFiles.h"

#include <libdeflate.h>

#include <linux/openat2.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelvo {
namespace {

// Plain segments only: no empty, "." or ".." parts, no backslashes or
// control characters that another layer might read differently.
bool plainPath(std::string_view p)
{
    if (p.empty() || p.size() > 1024)
        return false;
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t slash = p.find('/', start);
        const std::string_view seg =
            p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..")
            return false;
        for (unsigned char c : seg)
            if (c < 0x20 || c == 0x7F || c == '\\')
                return false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return true;
}

int openBeneath(int dirFd, const std::string& rel)
{
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how));
}

// Text is worth compressing; images and fonts are compressed already.
bool compressible(std::string_view type)
{
    return type.starts_with("text/") || type.starts_with("application/json") ||
        type.starts_with("application/manifest+json") || type == "image/svg+xml";
}

// Files this small gain less than the header costs.
constexpr off_t kPackFrom = 512;
constexpr off_t kPackUpTo = 4 << 20;

bool readAll(int fd, std::string& out, off_t size)
{
    out.resize(std::size_t(size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

} // namespace

std::shared_ptr<OpenFile> StaticFiles::packed(const std::string& rel, int fd, const std::string& etag, off_t size) const
{
    {
        std::lock_guard lock(packedMutex_);
        const auto it = packed_.find(rel);
        if (it != packed_.end() && it->second.etag == etag)
            return it->second.memory;
    }
    std::string plain;
    if (!readAll(fd, plain, size))
        return nullptr;
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    if (!c)
        return nullptr;
    std::string gz(libdeflate_gzip_compress_bound(c, plain.size()), '\0');
    const std::size_t n = libdeflate_gzip_compress(c, plain.data(), plain.size(), gz.data(), gz.size());
    libdeflate_free_compressor(c);
    if (n == 0 || n >= plain.size())
        return nullptr;
    auto memory = std::make_shared<OpenFile>(::memfd_create("zelvo-gz", MFD_CLOEXEC));
    if (memory->fd < 0)
        return nullptr;
    for (std::size_t put = 0; put < n;) {
        const ssize_t w = ::pwrite(memory->fd, gz.data() + put, n - put, off_t(put));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return nullptr;
        put += std::size_t(w);
    }
    std::lock_guard lock(packedMutex_);
    packed_[rel] = Packed{etag, memory};
    return memory;
}

StaticFiles::StaticFiles(const std::string& dir, CachePolicy cachePolicy, std::map<std::string, std::string> headers)
    : cachePolicy_(std::move(cachePolicy)), headers_(std::move(headers))
{
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0)
        throw std::runtime_error("cannot open the web folder " + dir + ": " + std::strerror(errno));
}

StaticFiles::~StaticFiles()
{
    if (dirFd_ >= 0)
        ::close(dirFd_);
}

const char* StaticFiles::contentType(std::string_view name)
{
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".webmanifest", "application/manifest+json; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(name.substr(dot));
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        for (const auto& [e, type] : kTypes)
            if (ext == e)
                return type;
    }
    return "application/octet-stream";
}

std::optional<Reply> StaticFiles::serve(std::string_view relPath, const Request& req) const
{
    const std::string rel = relPath.empty() ? std::string("index.html") : std::string(relPath);
    if (!plainPath(rel))
        return std::nullopt;
    const int fd = openBeneath(dirFd_, rel);
    if (fd < 0)
        return std::nullopt;
    auto opened = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    Reply r;
    FileReply f;
    f.opened = std::move(opened);
    f.etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(int64_t(st.st_mtim.tv_sec)) + "." +
        std::to_string(st.st_mtim.tv_nsec) + "\"";
    f.contentType = contentType(rel);
    f.cacheControl = cachePolicy_ ? cachePolicy_(rel, req) : std::string("no-cache");
    f.headers = headers_;
    if (compressible(f.contentType) && st.st_size >= kPackFrom && st.st_size <= kPackUpTo) {
        // Both forms say that the answer depends on the header, so no cache
        // hands the packed one to a client that cannot read it; each form
        // has its own validator.
        f.headers["Vary"] = "Accept-Encoding";
        if (req.acceptsGzip)
            if (auto memory = packed(rel, fd, f.etag, st.st_size)) {
                const int copy = ::fcntl(memory->fd, F_DUPFD_CLOEXEC, 0);
                if (copy >= 0) {
                    f.opened = std::make_shared<OpenFile>(copy);
                    f.etag.insert(f.etag.size() - 1, "-gz");
                    f.headers["Content-Encoding"] = "gzip";
                }
            }
    }
    r.file = std::move(f);
    return r;
}

} // namespace zelvo
