#include "http/StaticFiles.h"

#include <linux/openat2.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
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
        const std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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

} // namespace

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
    r.file = std::move(f);
    return r;
}

} // namespace zelvo
