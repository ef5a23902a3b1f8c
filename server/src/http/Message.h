#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo {

// What the upload's photo part turned out to be while it arrived: a JPEG is
// stripped of its metadata on the way to the file, and the file hashed as it
// is written, so the handler reads none of it back.
struct ReceivedPhoto {
    enum class Kind { Other, Jpeg, Heif };
    Kind kind = Kind::Other;
    bool wellFormed = false;   // a JPEG: whole, and stripped; the file holds the stripped bytes
    int orientation = 1;       // EXIF orientation it carried (1 … 8)
    int width = 0, height = 0; // a JPEG's frame header
    bool multiScan = false;    // progressive: decoded with all its coefficients in memory
    int64_t coefficientBytes = 0;
    int64_t storedBytes = 0;
    std::string contentTag; // of the file's bytes (BLAKE2b, as contentTag())
    uint32_t crc32 = 0;     // of the file's bytes, for ZIP archives
};

// What the HTTP layer parsed out of one request. Fields come from the query
// and, for uploads, from the multipart body's text parts.
struct Request {
    std::string action;
    std::map<std::string, std::string> fields;
    std::optional<std::string> deviceToken; // X-Device-Token
    std::optional<std::string> adminToken;  // X-Admin-Token
    std::optional<std::string> adminDevice; // X-Admin-Device, or the cookie zelvo_admin_device
    std::string clientIp;
    // The web console's session: its cookie, the CSRF header and where the
    // page that sent the request came from.
    std::optional<std::string> consoleSession; // cookie zelvo_console
    std::optional<std::string> csrfToken;      // X-CSRF-Token
    std::optional<std::string> origin;         // Origin
    std::optional<std::string> host;           // Host
    bool viaTls = false;                       // a trusted proxy said X-Forwarded-Proto: https
    bool acceptsGzip = false;                  // Accept-Encoding names gzip with a weight above 0
    bool isPost = false;
    std::optional<std::string> uploadPath; // the photo part, streamed to a temp file
    int64_t uploadSize = 0;
    // Set with uploadPath; uploadSize is then its storedBytes.
    std::shared_ptr<const ReceivedPhoto> received;

    const std::string* field(const char* name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
};

// A descriptor handed from the one who opened it to the one who sends it.
struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
    int fd;
};

// A file held open between answers and sent by several at once, each from
// its own offset; the last one to let go closes it.
struct KeptFile {
    KeptFile(int fd, uint64_t bytes) : file(fd), size(bytes) {}
    OpenFile file;
    uint64_t size;
};

// A file sent as it is (photo.php, the web pages), with its validator. When
// `kept` or `opened` is set it is sent from that descriptor, else opened by
// path.
struct FileReply {
    std::string path;
    std::shared_ptr<OpenFile> opened;
    std::string etag; // empty: none, no 304
    std::string contentType;
    std::string cacheControl;
    std::map<std::string, std::string> headers; // also on a 304
    std::shared_ptr<const KeptFile> kept;
};

// A body produced while it is sent (a ZIP written as its photos are read):
// read() fills at most `max` bytes at `offset` and returns how many, or
// kEnd when done, or kFailed to abort the connection.
struct StreamReply {
    static constexpr ssize_t kEnd = -1;
    static constexpr ssize_t kFailed = -2;
    std::function<ssize_t(uint64_t offset, char* buf, std::size_t max)> read;
    std::string contentType;
    std::optional<uint64_t> size; // unknown: sent chunked
    std::map<std::string, std::string> headers;
    std::size_t blockSize = 32 * 1024; // the most one read() is asked for
    // Optional, for a body of known size: at offset, the next at most `max`
    // bytes as a stretch of an open file, which is sent with sendfile instead
    // of being copied through read(); nothing where read() gives them. The
    // descriptor must stay open until the next call.
    struct FileSpan {
        int fd = -1;
        uint64_t offset = 0;
        std::size_t length = 0;
    };
    std::function<std::optional<FileSpan>(uint64_t offset, std::size_t max)> span;
};

struct Reply {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    std::optional<FileReply> file;
    std::shared_ptr<StreamReply> stream;
    std::map<std::string, std::string> headers; // extra headers of a JSON answer
    std::vector<std::string> cookies;           // one Set-Cookie each, JSON answers only
    // Members of the body's object serialised already ("a":1,"b":[2]), sent
    // as they are beside body's own: an answer kept between requests costs
    // no serialising. Their names must not be among body's.
    std::shared_ptr<const std::string> serialisedMembers;
};

} // namespace zelvo
