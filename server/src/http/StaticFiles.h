#pragma once

#include "http/Message.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// The web pages under the base path, read from one folder. A path is served
// only when it names a regular file inside the folder: ".." segments are
// refused, and the file is opened beneath the folder's descriptor so no
// symbolic link leads out of it. The base path itself is index.html.
class StaticFiles {
public:
    // Cache-Control for a served path (relative, e.g. "assets/app.1a2b.js")
    // and the request's query (an asset may be versioned by "?v=").
    using CachePolicy = std::function<std::string(std::string_view relPath, const Request& req)>;

    // Throws std::runtime_error when dir cannot be opened. headers go with
    // every file served (and its 304s).
    StaticFiles(const std::string& dir, CachePolicy cachePolicy, std::map<std::string, std::string> headers = {});
    ~StaticFiles();
    StaticFiles(const StaticFiles&) = delete;
    StaticFiles& operator=(const StaticFiles&) = delete;

    // nullopt: nothing to serve under that name.
    std::optional<Reply> serve(std::string_view relPath, const Request& req) const;

    static const char* contentType(std::string_view name);

private:
    int dirFd_ = -1;
    CachePolicy cachePolicy_;
    std::map<std::string, std::string> headers_;
};

} // namespace zelvo
