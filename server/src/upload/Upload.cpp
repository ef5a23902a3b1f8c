#include "upload/Upload.h"

#include "area/Access.h"
#include "area/Replies.h"
#include "stand/Crypto.h"
#include "stand/UploadIds.h"
#include "http/UploadSink.h"

#include <DurableFile.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace zelvo {
namespace {

constexpr const char* kNotJpeg = "Die Datei ist kein gültiges JPEG-Foto.";
constexpr const char* kNotJpegOrHeif = "Die Datei ist weder ein gültiges JPEG- noch ein HEIC-Foto.";

// The received file until it is filed; removed on every way out that does
// not file it (a refusal, a busy database, an exception).
struct Prepared {
    Prepared() = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared()
    {
        if (!tempPath.empty())
            ::unlink(tempPath.c_str());
    }
    std::string tempPath;
    int64_t size = 0;
    std::string etag;
    uint32_t crc32 = 0;
    int orientation = 1;
    std::optional<Reply> error;
    std::future<void> dataSynced; // the file's bytes on disk
};

// Takes over the received file or refuses it by what was learnt while it
// arrived; nothing is read back or decoded here.
void prepareUpload(Stand& stand, const Request& r, bool acceptHeif, Prepared& p)
{
    const Config& config = stand.config();
    if (!r.uploadPath || !r.received) {
        p.error = fail(400, "Es fehlt das Foto (Feld „photo“).");
        return;
    }
    const ReceivedPhoto& got = *r.received;
    if (r.uploadSize > config.uploadMaxBytes) {
        p.error = fail(413, "Das Foto ist zu groß.");
        return;
    }
    const int64_t maxPixels = int64_t(config.uploadMaxMegapixels) * 1000000;
    if (got.kind == ReceivedPhoto::Kind::Heif && acceptHeif) {
        // Its size is in boxes the decoder reads; the worker refuses what is too large.
    } else if (got.kind != ReceivedPhoto::Kind::Jpeg || !got.wellFormed || got.width <= 0 || got.height <= 0) {
        p.error = fail(400, acceptHeif ? kNotJpegOrHeif : kNotJpeg);
        return;
    } else if (int64_t(got.width) * got.height > maxPixels) {
        p.error = fail(400,
                       "Das Foto hat zu viele Pixel (höchstens " + std::to_string(config.uploadMaxMegapixels) +
                           " Megapixel).");
        return;
    } else if (got.multiScan && got.coefficientBytes > kMultiScanBudgetBytes) {
        // Decoding a progressive file holds all of its coefficients at once.
        p.error = fail(400, "Das Foto ist als progressives JPEG zu groß. Bitte als normales JPEG senden.");
        return;
    }
    // The sink wrote it in the same folder as the photos' temporary files:
    // it becomes the photo by a rename.
    p.tempPath = *r.uploadPath;
    p.size = got.storedBytes;
    p.etag = got.contentTag;
    p.crc32 = got.crc32;
    p.orientation = got.orientation;
    // The bytes go to disk while the database is waited for; the sink
    // started their writeback as they came.
    // Opened here: the file is renamed while the sync runs.
    const int fd = ::open(p.tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + p.tempPath);
    p.dataSynced = UploadSink::alongside([fd] {
        const int rc = ::fdatasync(fd);
        const int e = errno;
        ::close(fd);
        if (rc != 0)
            throw std::system_error(e, std::generic_category(), "fdatasync of an upload failed");
    });
}

// Exclusive lock held, inside the writer's transaction t.
int64_t fileUpload(Stand& stand, Transaction& t, Prepared& p, std::optional<int64_t> deviceId, const char* source,
                   const std::string* jobId, const std::string* uploadId)
{
    const Round round = stand.currentRound();
    Store& store = stand.writer();
    Store::NewPhoto row;
    row.roundId = round.id;
    row.size = p.size;
    row.etag = p.etag;
    row.now = stand.nowMs();
    row.deviceId = deviceId;
    row.source = source;
    row.orientation = p.orientation;
    row.crc32 = p.crc32;
    const int64_t id = store.addPhoto(row);
    // The rename is made durable by syncing the folder while the commit
    // syncs the database: the answer waits for both and for the bytes. A
    // crash before all three leaves nothing acknowledged, and a row whose
    // file came out empty or missing fails its check and goes.
    const std::string path = stand.files().pathOf(id);
    if (::rename(p.tempPath.c_str(), path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "rename to " + path + " failed");
    p.tempPath.clear(); // it is the photo now
    try {
        auto folderSynced = UploadSink::alongside([dir = stand.files().photosDir()] { files::syncFolder(dir); });
        if (jobId) // the job is done in the same transaction that files its photo
            store.setJobPhoto(*jobId, id, stand.nowMs());
        if (uploadId && deviceId)
            rememberUpload(store, *deviceId, *uploadId, id, stand.nowMs());
        t.commit();
        folderSynced.get();
        p.dataSynced.get();
    } catch (...) {
        stand.files().remove(id);
        throw;
    }
    return id;
}

} // namespace

Stored storeUpload(Stand& stand, const Request& r, DeviceKind kind, const char* source, const std::string* jobId,
                   const UploadRule& admit, const char* plainSource, bool acceptHeif)
{
    // Without the field, or with it empty, an upload is filed as it comes.
    const std::string* uploadId = r.field("upload_id");
    if (uploadId && uploadId->empty())
        uploadId = nullptr;
    if (uploadId && uploadId->size() > kUploadIdMaxBytes)
        return {std::nullopt, fail(400, "Die upload_id ist zu lang.")};
    int64_t deviceId = 0;
    {
        std::lock_guard lock(stand.lock());
        auto check = deviceFor(stand.writer(), r, kind);
        if (check.error)
            return {std::nullopt, check.error};
        deviceId = check.device->id;
        const int64_t now = stand.nowMs();
        // A robot that only uploads is as alive as one that polls.
        stand.sawDevice(deviceId, now);
        // A repeat after a lost acknowledgement: the first answer, before
        // the rules and the rate limit, which the first upload passed.
        if (uploadId)
            if (auto earlier = findUpload(stand.writer(), deviceId, *uploadId, now))
                return {earlier, std::nullopt};
        if (admit) {
            Admission admission = admit(deviceId, now);
            if (admission.refusal)
                return {std::nullopt, std::move(admission.refusal)};
            if (admission.withoutJob) {
                jobId = nullptr;
                if (plainSource)
                    source = plainSource;
            }
        }
        if (!stand.limits().uploads.tryAcquire(std::to_string(deviceId), now))
            return {std::nullopt, fail(429, kTooMany)};
    }
    Prepared p;
    prepareUpload(stand, r, acceptHeif, p);
    if (p.error)
        return {std::nullopt, p.error};
    // The wait for another program's write lock keeps the stand's lock
    // free: polls and photos go on meanwhile, only this upload waits.
    const auto filed = stand.whenWritable([&](Store& store, Transaction& t) -> std::pair<int64_t, bool> {
        // The same id may have arrived twice at once: the one filed first wins.
        if (uploadId)
            if (auto earlier = findUpload(store, deviceId, *uploadId, stand.nowMs()))
                return {*earlier, false};
        return {fileUpload(stand, t, p, deviceId, source, jobId, uploadId), true};
    });
    // Acknowledged now; seen once its check has passed.
    if (filed.second) // a copy filed earlier was queued then
        stand.renditions().enqueue(filed.first);
    return {filed.first, std::nullopt};
}

void addUploadAction(Router& router, Stand& stand, const std::string& action, DeviceKind kind, Handler handler)
{
    router.addUpload(action, std::move(handler), [&stand, kind](const Request& r) {
        std::lock_guard lock(stand.lock());
        return deviceFor(stand.writer(), r, kind).error;
    });
}

} // namespace zelvo
