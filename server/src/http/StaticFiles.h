#pragma once

#include "http/Message.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    // A text file's gzip form, made once per version of the file and kept
    // in an anonymous memory file, so it is sent by sendfile like any other.
    struct Packed {
        std::string etag; // of the plain file it was made from
        std::shared_ptr<OpenFile> memory;
    };
    std::shared_ptr<OpenFile> packed(const std::string& rel, int fd, const std::string& etag, off_t size) const;

    int dirFd_ = -1;
    mutable std::mutex packedMutex_;
    mutable std::map<std::string, Packed> packed_;
    CachePolicy cachePolicy_;
    std::map<std::string, std::string> headers_;
};

} // namespace zelvo
