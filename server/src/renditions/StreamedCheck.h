#pragma once

// The decode check of an upload while its body is still arriving: a thread
// decodes the scratch file as it grows, so the verdict is ready (or nearly)
// when the last byte lands instead of starting then.

#include "Renditions.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvo::renditions {

class StreamedCheck {
public:
    // Starts decoding a duplicate of `fd` (open for reading) from offset 0. Nothing (and the
    // caller runs checkDecodesToDeclaredSize later) when no descriptor or
    // thread can be had.
    static std::shared_ptr<StreamedCheck> start(int fd);

    // Abandons an unfinished decode and waits for its thread, which leaves
    // at its next read at the latest.
    ~StreamedCheck();
    StreamedCheck(const StreamedCheck&) = delete;
    StreamedCheck& operator=(const StreamedCheck&) = delete;

    // The file now holds `length` bytes; the decoder may read them.
    void grew(std::int64_t length);
    // The file is complete at `length` bytes: data the decoder still wants
    // past it is missing, as at the end of a file.
    void end(std::int64_t length);
    // Nobody wants the verdict any more (the body stopped, the sink went).
    void abandon();

    // The verdict, exactly that of checkDecodesToDeclaredSize on the file as
    // end() left it; waits for it. Call only after end() or abandon()
    // (an abandoned check is refused).
    DecodeCheck result();

private:
    explicit StreamedCheck(int fd);
    // The decoder's read: blocks until bytes past `offset` are announced or
    // the check ends; 0 at the end, -1 when abandoned or unreadable.
    long readAt(std::int64_t offset, unsigned char* buf, std::size_t max);
    void run();

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t available_ = 0;
    std::int64_t awaited_ = 0; // the length the decoder waits for
    bool ended_ = false;
    bool abandoned_ = false;
    std::optional<DecodeCheck> verdict_;
    std::thread thread_;
};

} // namespace zelvo::renditions
