#pragma once

#include "http/Message.h"

#include <PhotoMetadata.h>

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
    // The body is complete.
    void close();
    const std::string& path() const { return path_; }
    // Bytes received (the cap counts these, not the stripped ones).
    int64_t bytes() const { return bytes_; }
    // After close().
    std::shared_ptr<const ReceivedPhoto> received() const { return received_; }

private:
    bool store(const unsigned char* data, std::size_t size);
    bool start(); // picks the kind from the first bytes
    bool consume(const unsigned char* data, std::size_t size);

    std::string path_;
    int fd_ = -1;
    unsigned long inode_ = 0;
    int64_t bytes_ = 0;
    bool failed_ = false; // a write failed
    std::string head_;    // the first bytes, until the kind is known
    ReceivedPhoto::Kind kind_ = ReceivedPhoto::Kind::Other;
    bool started_ = false;
    bool jpegOk_ = true;
    std::optional<glimmora::MetadataStripper> stripper_;
    crypto_generichash_state hash_{};
    uint32_t crc_ = 0;
    int64_t stored_ = 0;
    std::shared_ptr<ReceivedPhoto> received_;
};

} // namespace zelvo
