#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvo {

namespace renditions {
class StreamedCheck;
}

// False only in the benchmarks' baseline build (ZELVO_BENCH_WITHOUT_DECODE_CHECK
// in server/CMakeLists.txt): uploads are filed without their decode check,
// so that its cost can be measured against a server that does not pay it.
#ifdef ZELVO_BENCH_WITHOUT_DECODE_CHECK
inline constexpr bool kUploadDecodeCheck = false;
#else
inline constexpr bool kUploadDecodeCheck = true;
#endif

// Where an upload's photo part goes while it arrives: a new file in the
// scratch folder, never held in memory. The file is removed again unless
// the request was handled (the handler files or drops its own copy).
//
// The photo's decode check starts with its first bytes and reads the file
// as it grows, so it is done, or nearly, when the last byte lands.
class UploadSink {
public:
    explicit UploadSink(const std::string& scratchDir);
    // A sink that goes before close() (the client stopped, the request was
    // refused) abandons its check.
    ~UploadSink();
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool write(const char* data, std::size_t size);
    // The body is complete: the check judges what was written.
    void close();
    const std::string& path() const { return path_; }
    int64_t bytes() const { return bytes_; }
    // The decode check of the written bytes; nothing before the first write
    // or when it could not be started (the handler then checks in full).
    const std::shared_ptr<renditions::StreamedCheck>& check() const { return check_; }

private:
    std::string path_;
    int fd_ = -1;
    int64_t bytes_ = 0;
    std::shared_ptr<renditions::StreamedCheck> check_;
};

} // namespace zelvo
