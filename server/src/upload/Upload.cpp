#include "upload/Upload.h"

#include "area/Access.h"
#include "area/Replies.h"
#include "stand/Crypto.h"
#include "stand/UploadIds.h"
#include "http/UploadSink.h"

#include <PhotoMetadata.h>
#include <Renditions.h>
#include <StreamedCheck.h>
#include <turbojpeg.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zelvo {
namespace {

constexpr const char* kNotJpeg = "Die Datei ist kein gültiges JPEG-Foto.";

// The stripped photo in tmp/ until it is filed; removed on every way out
// that does not file it (a refusal, a busy database, an exception).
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
    std::optional<Reply> error;
};

void prepareUpload(Stand& stand, const Request& r, Prepared& p)
{
    const Config& config = stand.config();
    if (!r.uploadPath) {
        p.error = fail(400, "Es fehlt das Foto (Feld „photo“).");
        return;
    }
    if (r.uploadSize > config.uploadMaxBytes) {
        p.error = fail(413, "Das Foto ist zu groß.");
        return;
    }
    std::vector<unsigned char> bytes(std::size_t(r.uploadSize));
    {
        std::ifstream in(*r.uploadPath, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!in || in.gcount() != std::streamsize(bytes.size()))
            throw std::runtime_error("cannot read the uploaded file back");
    }
    // The header alone says how large the picture is; nothing is decoded.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &cs);
    tjDestroy(tj);
    if (rc != 0 || w <= 0 || h <= 0) {
        p.error = fail(400, kNotJpeg);
        return;
    }
    if (int64_t(w) * int64_t(h) > int64_t(config.uploadMaxMegapixels) * 1000000) {
        p.error = fail(400, "Das Foto hat zu viele Pixel (höchstens " + std::to_string(config.uploadMaxMegapixels) +
                                " Megapixel).");
        return;
    }
    // A header is only a claim: the data must decode to the size it declares,
    // or phones would reserve memory for pixels that are not there. The
    // decode ran while the body arrived; without that (a handler called
    // directly) it runs now, beside stripping, hashing and the synced write.
    // Stripping leaves the image data as it is, so the received bytes decode
    // as the stored ones will.
    std::future<renditions::DecodeCheck> checking;
    if (kUploadDecodeCheck && !r.uploadCheck)
        checking = std::async(std::launch::async, [&bytes] { return renditions::checkDecodesToDeclaredSize(bytes); });
    auto stripped = glimmora::stripPhotoMetadata(bytes);
    if (!stripped) {
        p.error = fail(400, kNotJpeg);
        return;
    }
    p.etag = contentTag(stripped->data(), stripped->size());
    p.size = int64_t(stripped->size());
    p.tempPath = stand.files().writeTemp(stripped->data(), stripped->size());
    const auto check = !kUploadDecodeCheck ? renditions::DecodeCheck{true, {}, {}}
                       : r.uploadCheck     ? r.uploadCheck->result()
                                           : checking.get();
    if (!check.ok) {
        ::unlink(p.tempPath.c_str());
        p.tempPath.clear();
        p.error = fail(400, "Das Foto ist beschädigt oder unvollständig.");
    }
}

// Exclusive lock held, inside the writer's transaction t.
int64_t fileUpload(Stand& stand, Transaction& t, Prepared& p, std::optional<int64_t> deviceId, const char* source,
                   const std::string* jobId, const std::string* uploadId)
{
    const Round round = stand.currentRound();
    Store& store = stand.writer();
    const int64_t id = store.addPhoto(round.id, p.size, p.etag, stand.nowMs(), deviceId, source);
    stand.files().publish(p.tempPath, id);
    p.tempPath.clear(); // it is the photo now
    try {
        if (jobId) // the job is done in the same transaction that files its photo
            store.setJobPhoto(*jobId, id, stand.nowMs());
        if (uploadId && deviceId)
            rememberUpload(store, *deviceId, *uploadId, id, stand.nowMs());
        t.commit();
    } catch (...) {
        stand.files().remove(id);
        throw;
    }
    return id;
}

} // namespace

Stored storeUpload(Stand& stand, const Request& r, DeviceKind kind, const char* source, const std::string* jobId,
                   const UploadRule& admit, const char* plainSource)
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
    prepareUpload(stand, r, p);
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
