#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {

// One file of an archive, stored as it is (no compression).
struct ZipEntry {
    std::string name; // ASCII, '/' between folders
    uint64_t size = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    // Known when the file was filed: its bytes then need not be read here,
    // and a file's data goes out by span() alone.
    std::optional<uint32_t> crc32;
};

// The modification time fields of a ZIP entry (local time, 2 s steps,
// 1980 at the earliest).
void setDosTime(ZipEntry& entry, std::time_t when);

// The bytes of one entry, read front to back as the archive reaches it.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    // At most max bytes into buf: their number, 0 at the end, -1 on failure.
    virtual ssize_t read(char* buf, std::size_t max) = 0;
    // The open file the bytes come from, read front to back, when they are
    // one; -1 otherwise. A sender may then pass stretches of it on by span().
    virtual int fd() const { return -1; }
};

// A ZIP archive of stored entries, written front to back while it is sent.
// Its length is known before the first byte, since a stored entry is as long
// as its file; the CRC-32 of each entry is computed on the way through and
// written in a data descriptor after it and in the central directory at the
// end, so nothing is read twice and nothing is kept but the entry list.
// ZIP64 fields appear only where a size, an offset or the number of entries
// does not fit the classic ones.
class ZipStream {
public:
    // Opens an entry when the archive reaches its data; nullptr when it is
    // gone, which ends the archive there.
    using Open = std::function<std::unique_ptr<ZipSource>(std::size_t index, const ZipEntry& entry)>;

    ZipStream(std::vector<ZipEntry> entries, Open open);

    // The length of the whole archive.
    uint64_t size() const { return size_; }
    bool usesZip64() const { return zip64End_; }

    // The next bytes at offset, which must be where the previous call ended.
    // Returns their number, 0 once the archive is complete, or -1 when an
    // entry could not be read whole (gone, shorter or longer than its size)
    // or offset jumps; after -1 every call fails.
    ssize_t read(uint64_t offset, char* buf, std::size_t max);

    // A stretch of an entry's file at `offset` in that file, `length` long.
    struct Span {
        int fd = -1;
        uint64_t offset = 0;
        std::size_t length = 0;
    };
    // At offset (where the previous call ended), inside the data of an entry
    // whose source is a file: the next at most max bytes as a stretch of that
    // file, for the sender to pass on with sendfile, so the bytes are not
    // copied into the socket a second time. Unless the entry's CRC-32 is
    // known, they are still read here, into a buffer of its own, for that
    // sum. Nothing anywhere else, and
    // on a failure, which the next read() reports: read() gives those bytes.
    // Once span() has been asked, read() ends its piece where a file's data
    // begins. The descriptor stays open until the next call.
    std::optional<Span> span(uint64_t offset, std::size_t max);

private:
    enum class Phase { Local, Data, Descriptor, Central, End, Done };

    bool bigEntry(std::size_t i) const; // its sizes need 64 bits
    bool farEntry(std::size_t i) const; // its header offset needs 64 bits
    void queueLocal(std::size_t i);
    void queueDescriptor(std::size_t i);
    void queueCentral(std::size_t i);
    void queueEnd();
    // Moves to the next phase and queues its bytes; false on a failure.
    bool advance();

    std::vector<ZipEntry> entries_;
    std::vector<uint64_t> offsets_; // of each local header
    std::vector<uint32_t> crcs_;
    Open open_;
    uint64_t centralStart_ = 0;
    uint64_t centralSize_ = 0;
    uint64_t size_ = 0;
    bool zip64End_ = false;

    Phase phase_ = Phase::Local;
    std::size_t index_ = 0;
    std::string pending_; // header bytes not yet handed out
    std::size_t pendingAt_ = 0;
    std::unique_ptr<ZipSource> source_;
    uint64_t left_ = 0; // data bytes of the current entry still to read
    uint32_t crc_ = 0;
    uint64_t pos_ = 0;
    bool failed_ = false;
    bool spans_ = false;        // the sender takes file data by span()
    std::vector<char> scratch_; // span()'s bytes, read for the CRC only
};

} // namespace zelvo
