#pragma once

#include "http/Message.h"

#include <PhotoMetadata.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {

// Where an upload's file part goes while it arrives: a new file in the
// scratch folder, never held in memory. A JPEG is stripped of its metadata
// on the way in; HEIF and anything else are written as they come. The
// written bytes are hashed (BLAKE2b for the ETag, CRC-32 for archives) as
// they go, so once the last byte is in, only the fsync and the database's
// commit are left. Nothing is decoded here: a photo's decode check comes
// after the upload was admitted and acknowledged (see RenditionQueue).
//
// The file is removed again unless the request was handled (the handler
// files or drops its own copy).
class UploadSink {
public:
    explicit UploadSink(const std::string& scratchDir);
    ~UploadSink();
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // False only when the file cannot be written; a part that is no JPEG
    // is still taken in, and said so by received().
    bool write(const char* data, std::size_t size);
    // The body is complete; what is still being written and hashed goes on.
    void close();
    const std::string& path() const { return path_; }
    // Bytes received (the cap counts these, not the stripped ones).
    int64_t bytes() const { return bytes_; }
    // Waits until every byte is written and hashed (closes first if need be).
    std::shared_ptr<const ReceivedPhoto> received();

    // Runs `work` on the threads that write and hash bodies (a fixed number
    // for the machine): an upload's syncs beside its commit.
    static std::future<void> alongside(std::function<void()> work);

private:
    bool store(const unsigned char* data, std::size_t size);
    bool start(); // picks the kind from the first bytes
    bool consume(const unsigned char* data, std::size_t size);
    void handOver(); // the current chunk to the writer and the hasher
    struct Pipeline;

    std::string path_;
    int fd_ = -1;
    unsigned long inode_ = 0;
    int64_t bytes_ = 0;
    bool failed_ = false; // a write failed
    std::string head_;    // the first bytes, until the kind is known
    ReceivedPhoto::Kind kind_ = ReceivedPhoto::Kind::Other;
    bool started_ = false;
    bool jpegOk_ = true;
    std::optional<glimmora::StreamingStripper> stripper_;
    bool closed_ = false;
    bool finished_ = false; // the stripper saw a whole JPEG
    std::shared_ptr<Pipeline> pipe_;
    std::vector<unsigned char> chunk_; // stored bytes not yet handed over
    int64_t handedOver_ = 0;
    int64_t stored_ = 0;
    std::shared_ptr<const ReceivedPhoto> received_;
};

} // namespace zelvo
