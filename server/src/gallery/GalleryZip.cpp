#include "gallery/Gallery.h"
#include "log/Log.h"

#include "area/Replies.h"
#include "stand/Crypto.h"
#include "zip/ZipStream.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {
namespace {

constexpr const char* kNoAccess = "Kein Zugriff auf diese Galerie.";
constexpr const char* kPhotosGone = "Die Fotos dieser Galerie wurden gelöscht.";

class PhotoSource final : public ZipSource {
public:
    explicit PhotoSource(int fd) : fd_(fd) {}
    ~PhotoSource() override { ::close(fd_); }
    PhotoSource(const PhotoSource&) = delete;
    PhotoSource& operator=(const PhotoSource&) = delete;

    ssize_t read(char* buf, std::size_t max) override
    {
        while (true) {
            const ssize_t n = ::read(fd_, buf, max);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }
    int fd() const override { return fd_; }

private:
    int fd_;
};

// A photo still as it was listed. One deleted since then is not there any
// more: the archive ends before it, and the visitor's download fails rather
// than arriving whole with a hole in it.
std::unique_ptr<ZipSource> openPhoto(const std::string& path, uint64_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) {
        ::close(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<PhotoSource>(fd);
}

// Asks the kernel to read the next photo while this one is sent, so a cold
// disk and the network work at the same time.
void prefetch(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
}

// Photos asked for ahead of the one being sent.
constexpr std::size_t kPrefetchAhead = 4;

} // namespace

Reply galleryZip(Stand& stand, const Request& r)
{
    // The same rule and statuses as photo.php with a gallery token: 403 for
    // a wrong token and a closed gallery alike, 404 once the photos are gone.
    const std::string* token = r.field("token");
    if (!token || token->empty())
        return fail(403, kNoAccess);
    int64_t roundId = 0;
    std::vector<std::pair<int64_t, std::optional<uint32_t>>> ids;
    {
        std::shared_lock lock(stand.lock());
        Store& s = stand.reader();
        const auto round = s.roundByToken(hashToken(*token));
        if (!round)
            return fail(403, kNoAccess);
        if (round->deleted || round->purged) // photo.php: those photos are unknown now
            return fail(404, kPhotosGone);
        if (!galleryOpen(*round, stand.nowMs(), stand.retentionMs()))
            return fail(403, kNoAccess);
        roundId = round->id;
        ids = s.photoCrcsOfRound(round->id);
    }

    // Sizes and times from the files themselves, outside the lock; a photo
    // deleted in the meantime is simply not listed.
    // The stand outlives every reply: the server answers or drops all of them
    // before it goes.
    const PhotoFiles* files = &stand.files();
    std::vector<ZipEntry> entries;
    std::vector<int64_t> photoIds;
    entries.reserve(ids.size());
    photoIds.reserve(ids.size());
    const std::string prefix = "glimmora-" + std::to_string(roundId) + "-";
    for (const auto& [id, crc] : ids) {
        struct stat st {};
        if (::stat(files->pathOf(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        ZipEntry e;
        e.name = prefix + std::to_string(entries.size() + 1) + ".jpg";
        e.size = uint64_t(st.st_size);
        setDosTime(e, st.st_mtim.tv_sec);
        e.crc32 = crc;
        entries.push_back(std::move(e));
        photoIds.push_back(id);
    }

    Stand* standPtr = &stand;
    auto zip = std::make_shared<ZipStream>(
        std::move(entries),
        [standPtr, files, photoIds = std::move(photoIds), roundId](std::size_t i, const ZipEntry& e) {
            // A deleted photo is held back with its file still there (a
            // restore brings it back): it is asked for, not only opened.
            bool listed = false;
            {
                std::shared_lock lock(standPtr->lock());
                listed = standPtr->reader().photoById(photoIds[i]).has_value();
            }
            auto source = listed ? openPhoto(files->pathOf(photoIds[i]), e.size) : nullptr;
            if (!source)
                log::error(log::Category::Gallery,
                           log::format("gallery_zip of round %lld ends early: photo %lld is gone",
                                       static_cast<long long>(roundId), static_cast<long long>(photoIds[i])));
            else // a few ahead: each file's readahead starts cold at its first block
                for (std::size_t next = i == 0 ? 1 : i + kPrefetchAhead;
                     next <= i + kPrefetchAhead && next < photoIds.size(); ++next)
                    prefetch(files->pathOf(photoIds[next]));
            return source;
        });
    auto stream = std::make_shared<StreamReply>();
    stream->contentType = "application/zip";
    stream->size = zip->size();
    // Fewer, larger reads: 256 KiB served 1.3 GB/s on loopback where 32 KiB
    // served 0.9 (server/bench/zip.sh); larger ones gained nothing more.
    stream->blockSize = 256 * 1024;
    stream->headers["Content-Disposition"] = "attachment; filename=\"glimmora-" + std::to_string(roundId) + ".zip\"";
    stream->headers["Cache-Control"] = "no-store";
    // The photos' bytes go by sendfile; only headers and the central
    // directory are copied into the socket. With the files in the page cache
    // that took the archive from 0.68-0.79x to 0.94-1.12x of nginx sending
    // the same bytes as one file (server/bench/zip.sh).
    stream->span = [zip](uint64_t offset, std::size_t max) -> std::optional<StreamReply::FileSpan> {
        const auto span = zip->span(offset, max);
        if (!span)
            return std::nullopt;
        return StreamReply::FileSpan{span->fd, span->offset, span->length};
    };
    stream->read = [zip](uint64_t offset, char* buf, std::size_t max) -> ssize_t {
        const ssize_t n = zip->read(offset, buf, max);
        if (n < 0)
            return StreamReply::kFailed;
        return n == 0 ? StreamReply::kEnd : n;
    };
    Reply reply;
    reply.stream = std::move(stream);
    return reply;
}

} // namespace zelvo
