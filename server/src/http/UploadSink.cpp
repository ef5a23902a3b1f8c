#include "http/UploadSink.h"

#include "http/UploadWorkers.h"

#include <Upright.h>
#include <libdeflate.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

namespace zelvo {
namespace {
// Enough for a JPEG's SOI and a HEIF's ftyp box with its major brand.
constexpr std::size_t kHeadBytes = 12;
// Hashing and writing a body take longer than receiving it on a fast line:
// they run beside the receiving thread, each chunk written by one task and
// hashed in order by another, on threads shared by all uploads.
detail::UploadWorkers& sinkWorkers()
{
    static detail::UploadWorkers workers;
    return workers;
}

// What is handed to the writer and the hasher at a time. The hasher (BLAKE2b,
// about 1 GB/s on one core) is slower than a body on loopback, and it starts
// with the first chunk and ends with the last one, handed over only when the
// body is complete: smaller chunks start it sooner and leave less after the
// last byte (1 MiB left about 4.5 ms, 256 KiB about 3.7 ms in
// zelvo-upload-ack-bench).
constexpr std::size_t kChunk = 256 * 1024;
// The stand's ETag: BLAKE2b of 12 bytes, as contentTag() makes it (the
// sink's test holds the two to the same value).
constexpr std::size_t kTagBytes = 12;

} // namespace

UploadSink::UploadSink(const std::string& scratchDir) : path_(scratchDir + "/upload-XXXXXX")
{
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
        inode_ = st.st_ino;
    if (fd_ < 0)
        path_.clear();
    else
        pipe_ = std::make_shared<Pipeline>(fd_);
    chunk_.reserve(kChunk);
}

UploadSink::~UploadSink()
{
    // The descriptor goes with the last task that writes through it.
    // The handler may have made the file a photo, and the name may belong
    // to another upload's file by now: only our own file goes.
    struct stat st {};
    if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_)
        ::unlink(path_.c_str());
}

std::future<void> UploadSink::alongside(std::function<void()> work)
{
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    auto done = task->get_future();
    sinkWorkers().post([task] { (*task)(); });
    return done;
}

struct UploadSink::Pipeline {
    explicit Pipeline(int f) : fd(f) { crypto_generichash_init(&hash, nullptr, 0, kTagBytes); }
    ~Pipeline() { ::close(fd); }
    const int fd;
    std::mutex mutex;
    std::condition_variable settled;
    int writing = 0;
    bool hashing = false;
    bool failed = false;
    std::deque<std::shared_ptr<const std::vector<unsigned char>>> toHash;
    crypto_generichash_state hash{};
    uint32_t crc = 0;
};

bool UploadSink::store(const unsigned char* data, std::size_t size)
{
    stored_ += int64_t(size);
    while (size > 0) {
        const std::size_t take = std::min(size, kChunk - chunk_.size());
        chunk_.insert(chunk_.end(), data, data + take);
        data += take;
        size -= take;
        if (chunk_.size() == kChunk)
            handOver();
    }
    return !failed_;
}

void UploadSink::handOver()
{
    if (chunk_.empty())
        return;
    auto chunk = std::make_shared<const std::vector<unsigned char>>(std::move(chunk_));
    chunk_ = {};
    chunk_.reserve(kChunk);
    const int64_t at = handedOver_;
    handedOver_ += int64_t(chunk->size());
    bool startHashing = false;
    {
        std::lock_guard lock(pipe_->mutex);
        ++pipe_->writing;
        pipe_->toHash.push_back(chunk);
        startHashing = !pipe_->hashing;
        pipe_->hashing = true;
    }
    sinkWorkers().post([p = pipe_, chunk, at] {
        std::size_t done = 0;
        bool ok = true;
        while (done < chunk->size()) {
            const ssize_t n = ::pwrite(p->fd, chunk->data() + done, chunk->size() - done, off_t(at) + off_t(done));
            if (n <= 0) {
                ok = false;
                break;
            }
            done += std::size_t(n);
        }
        // Its writeback starts now, so the fsync after the last byte waits
        // for the tail only.
        if (ok)
            ::sync_file_range(p->fd, at, off_t(chunk->size()), SYNC_FILE_RANGE_WRITE);
        std::lock_guard lock(p->mutex);
        p->failed = p->failed || !ok;
        --p->writing;
        p->settled.notify_all();
    });
    if (startHashing)
        sinkWorkers().post([p = pipe_] {
            for (;;) {
                std::shared_ptr<const std::vector<unsigned char>> next;
                {
                    std::lock_guard lock(p->mutex);
                    if (p->toHash.empty()) {
                        p->hashing = false;
                        p->settled.notify_all();
                        return;
                    }
                    next = std::move(p->toHash.front());
                    p->toHash.pop_front();
                }
                crypto_generichash_update(&p->hash, next->data(), next->size());
                p->crc = libdeflate_crc32(p->crc, next->data(), next->size());
            }
        });
}

bool UploadSink::start()
{
    started_ = true;
    const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
    if (head_.size() >= 2 && h[0] == 0xFF && h[1] == 0xD8) {
        kind_ = ReceivedPhoto::Kind::Jpeg;
        stripper_.emplace([this](const unsigned char* d, std::size_t n) { return store(d, n); });
    } else if (renditions::isHeif({h, head_.size()})) {
        kind_ = ReceivedPhoto::Kind::Heif;
    }
    const std::string head = std::move(head_);
    head_.clear();
    return consume(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

bool UploadSink::consume(const unsigned char* d, std::size_t size)
{
    if (stripper_) {
        // A JPEG that goes wrong is still read to its end (the answer says
        // what is wrong with it), but nothing more is written.
        if (jpegOk_ && !stripper_->feed(d, size))
            jpegOk_ = false;
        return !failed_;
    }
    return store(d, size);
}

bool UploadSink::write(const char* data, std::size_t size)
{
    if (fd_ < 0 || failed_)
        return false;
    bytes_ += int64_t(size);
    if (!started_) {
        const std::size_t take = std::min(size, kHeadBytes - head_.size());
        head_.append(data, take);
        if (head_.size() < kHeadBytes)
            return true;
        if (!start())
            return false;
        data += take;
        size -= take;
    }
    return consume(reinterpret_cast<const unsigned char*>(data), size);
}

void UploadSink::close()
{
    if (fd_ < 0 || closed_)
        return;
    closed_ = true;
    if (!started_ && !head_.empty())
        start();
    if (stripper_)
        finished_ = jpegOk_ && stripper_->finish();
    handOver();
}

std::shared_ptr<const ReceivedPhoto> UploadSink::received()
{
    if (received_ || fd_ < 0)
        return received_;
    close();
    std::unique_lock lock(pipe_->mutex);
    pipe_->settled.wait(lock, [&] { return pipe_->writing == 0 && !pipe_->hashing; });
    auto r = std::make_shared<ReceivedPhoto>();
    r->kind = kind_;
    if (stripper_) {
        r->wellFormed = finished_ && !pipe_->failed;
        r->orientation = stripper_->orientation();
        const auto& f = stripper_->frame();
        r->width = f.width;
        r->height = f.height;
        r->multiScan = f.multiScan();
        r->coefficientBytes = f.coefficientBytes();
    }
    r->storedBytes = stored_;
    unsigned char tag[kTagBytes];
    crypto_generichash_final(&pipe_->hash, tag, sizeof tag);
    char hex[sizeof tag * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
    r->contentTag = hex;
    r->crc32 = pipe_->crc;
    received_ = std::move(r);
    return received_;
}

} // namespace zelvo
