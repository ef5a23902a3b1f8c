#include "web/Site.h"

#include <filesystem>
#include <system_error>

namespace zelvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoCache = "no-cache";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "name.<version>.ext": the part before the extension is letters and digits
// with at least one digit ("min" in app.min.js is no version).
bool versionedName(std::string_view name)
{
    const auto ext = name.rfind('.');
    if (ext == std::string_view::npos || ext == 0)
        return false;
    const auto dot = name.rfind('.', ext - 1);
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const std::string_view version = name.substr(dot + 1, ext - dot - 1);
    if (version.empty() || version.size() > 64)
        return false;
    bool digit = false;
    for (char c : version) {
        if (!isAlnum(c))
            return false;
        digit = digit || (c >= '0' && c <= '9');
    }
    return digit;
}

} // namespace

SiteFolder findSiteFolder(const Config& config, const std::string& dataDir)
{
    SiteFolder out;
    if (!config.webDir.empty()) {
        const fs::path p(config.webDir);
        out.dir = (p.is_absolute() ? p : fs::path(dataDir) / p).lexically_normal().string();
        out.configured = true;
        return out;
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return out;
    const fs::path bin = exe.parent_path();
    for (const fs::path& candidate : {bin / "web" / "gallery", (bin / ".." / "share" / "zelvo-server" / "web")}) {
        const fs::path dir = candidate.lexically_normal();
        out.looked.push_back(dir.string());
        if (fs::is_directory(dir, ec)) {
            out.dir = dir.string();
            return out;
        }
    }
    return out;
}

std::string findConsoleFolder() { return findShippedFolder("console"); }

std::string findShippedFolder(const std::string& name)
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    const fs::path bin = exe.parent_path();
    for (const fs::path& candidate : {bin / "web" / name, bin / ".." / "share" / "zelvo-server" / name}) {
        const fs::path dir = candidate.lexically_normal();
        if (fs::is_directory(dir, ec))
            return dir.string();
    }
    return {};
}

std::unique_ptr<StaticFiles> openSite(const std::string& dir)
{
    return std::make_unique<StaticFiles>(dir, &siteCaching,
                                         std::map<std::string, std::string>{
                                             {"Content-Security-Policy", kSiteCsp},
                                             {"Referrer-Policy", "no-referrer"},
                                             {"Cross-Origin-Opener-Policy", "same-origin"},
                                         });
}

std::string siteCaching(std::string_view relPath, const Request& req)
{
    const auto slash = relPath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
    const std::string_view type = StaticFiles::contentType(name);
    if (type.starts_with("text/html"))
        return kNoCache;
    const std::string* v = req.field("v");
    if ((v && !v->empty()) || versionedName(name))
        return kImmutable;
    return kNoCache;
}

} // namespace zelvo
