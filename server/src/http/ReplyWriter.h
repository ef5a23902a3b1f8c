#pragma once

// Serialises a reply and sends it on a non-blocking socket: JSON (error
// replies included), files by sendfile(2), streamed bodies (chunked where
// the length is unknown), 304 and HEAD. It never waits: send() says when
// the socket is full, and the session waits for it. Internal to
// server/src/http.

#include "http/HttpDetail.h"
#include "http/RequestReader.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::detail {

class ReplyWriter {
public:
    // nowMs stamps every JSON answer.
    ReplyWriter(int fd, const std::function<int64_t()>& nowMs, bool accessLog)
        : fd_(fd), nowMs_(nowMs), accessLog_(accessLog)
    {
        out_.reserve(1024);
    }
    ~ReplyWriter() { drop(); }
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

    // Makes `reply` the answer to the request `head` describes. closeAfter
    // says "Connection: close", and is set when the answer can only end
    // with the connection (a stream of unknown length to HTTP/1.0). A file
    // that is gone is answered 404. Returns the status that goes out.
    int prepare(Reply reply, const Head& head, bool& closeAfter);

    enum class Sent {
        Done,    // all of it
        Blocked, // the socket takes no more for now
        Yield,   // a slice went out: let the other connections have a turn
        Failed,  // the connection is broken, or the body turned out shorter than its head said
    };
    // Sends what the socket takes without waiting; adds the bytes sent.
    Sent send(std::size_t& sent);
    // The connection closes: the file and the stream go.
    void drop();

    void log(const std::string& clientIp, const std::string& name, int status, double ms) const;

private:
    void startHead(int status);
    void endHead(const Head& head, bool closeAfter);
    void prepareJson(Reply& reply, const Head& head, bool closeAfter);
    bool prepareFile(const FileReply& f, const Head& head, bool closeAfter, int& status);
    void prepareStream(const StreamReply& s, const Head& head, bool& closeAfter);
    bool nextStreamBlock();

    const int fd_;
    const std::function<int64_t()>& nowMs_;
    const bool accessLog_;
    std::string out_;               // the head, and a JSON body
    const char* pending_ = nullptr; // what is still to send: of out_, or of streamBlock_
    std::size_t pendingSize_ = 0;
    std::unique_ptr<char[]> streamBlock_; // a streamed body's block, framed in place
    std::size_t streamBlockSize_ = 0;
    int fileFd_ = -1;
    int spanFd_ = -1; // a stretch of a streamed body's file, sent by sendfile; the stream owns it
    off_t spanOff_ = 0;
    off_t spanEnd_ = 0;
    off_t fileOff_ = 0;
    off_t fileEnd_ = 0;
    std::shared_ptr<StreamReply> stream_;
    uint64_t streamOff_ = 0;
    bool streamChunked_ = false;
    bool streamEnded_ = false;
};

} // namespace zelvo::detail
