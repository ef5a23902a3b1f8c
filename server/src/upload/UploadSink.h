#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo {

// Where an upload's photo part goes while it arrives: a new file in the
// scratch folder, never held in memory. The file is removed again unless
// the request was handled (the handler files or drops its own copy).
class UploadSink {
public:
    explicit UploadSink(const std::string& scratchDir);
    ~UploadSink();
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool write(const char* data, std::size_t size);
    void close();
    const std::string& path() const { return path_; }
    int64_t bytes() const { return bytes_; }

private:
    std::string path_;
    int fd_ = -1;
    int64_t bytes_ = 0;
};

} // namespace zelvo
