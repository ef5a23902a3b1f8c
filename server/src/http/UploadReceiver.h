#pragma once

// Takes a request's body as it arrives: an upload's photo part streams into
// its UploadSink (stripped, hashed and summed on the way), its text parts
// and a form's fields are collected, any other body is counted and dropped.
// Holds the body's caps and its minimum pace. Knows no socket or parser.
// Internal to server/src/http.

#include "http/HttpDetail.h"
#include "http/HttpServer.h"
#include "http/Multipart.h"
#include "http/UploadSink.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::detail {

class UploadReceiver {
public:
    explicit UploadReceiver(const HttpOptions& options) : options_(options) {}
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    // Ready for the next request's body; the last one's sink goes.
    void next();
    // The header block came in at `at`: the body's pace counts from there.
    void start(SteadyClock::time_point at) { started_ = at; }
    // A form route: the body's fields join the request's.
    void expectForm(std::string_view contentType);
    // An upload route. Refuses what can be refused before the body is
    // read: a length over the cap, the route's precheck, a body that is no
    // multipart form.
    std::optional<Reply> expectUpload(const Route& route, const Request& request,
                                      std::optional<std::uint64_t> contentLength, std::string_view contentType);
    std::optional<Reply> take(std::string_view data);
    // A chunk's extensions carry nothing we read, but they are bytes of the
    // body all the same: without counting them a request could send without end.
    std::optional<Reply> count(std::size_t size);
    // The body is complete: its fields into the request, and for an upload
    // the photo's file. A reply refuses the request.
    std::optional<Reply> finish(Request& request);
    // The upload's sink, for its handler; still writing what came last.
    std::unique_ptr<UploadSink> takeSink() { return std::move(sink_); }
    // The connection closes: what is written so far goes.
    void drop()
    {
        sink_.reset();
        multipart_.reset();
    }

    int64_t bytes() const { return bytes_; }
    // A body must keep up its minimum rate on average once its grace is
    // over: each byte buys 1/rate seconds, so a trickle runs out soon.
    SteadyClock::time_point deadline() const
    {
        if (options_.bodyMinBytesPerSecond <= 0)
            return SteadyClock::time_point::max();
        return started_ + std::chrono::seconds(options_.bodyGraceSeconds) +
            std::chrono::milliseconds(bytes_ * 1000 / options_.bodyMinBytesPerSecond);
    }

private:
    // Where the body goes.
    enum class Mode {
        Drop,       // none expected: read within reason and dropped
        Urlencoded, // a small form body, parsed when complete
        Multipart,  // text parts into fields; for an upload the photo part into the sink
    };

    bool overCap() const { return sink_ && sink_->bytes() > options_.uploadMaxBytes; }

    const HttpOptions& options_;
    Mode mode_ = Mode::Drop;
    int64_t bytes_ = 0;
    int64_t cap_ = kMaxPlainBody;
    std::string formText_;
    std::map<std::string, std::string> fields_;
    const std::string* uploadField_ = nullptr; // the route's photo part
    std::string* textPart_ = nullptr;          // the text part being read
    bool photoPart_ = false;                   // the photo part is being read
    bool photoSeen_ = false;
    std::unique_ptr<MultipartReader> multipart_;
    std::unique_ptr<UploadSink> sink_;
    SteadyClock::time_point started_;
};

} // namespace zelvo::detail
