#include "stand/UploadIds.h"

namespace zelvo {

std::optional<int64_t> findUpload(Store& store, int64_t deviceId, const std::string& uploadId, int64_t now)
{
    auto q =
        store.db().query("SELECT photo_id FROM upload_ids WHERE device_id = ? AND upload_id = ? AND created_ms >= ?",
                         deviceId, std::string_view(uploadId), now - kUploadIdKeepMs);
    if (!q.next())
        return std::nullopt;
    return q.i64(0);
}

void rememberUpload(Store& store, int64_t deviceId, const std::string& uploadId, int64_t photoId, int64_t now)
{
    // An expired row of the same id not yet swept is replaced.
    store.db()
        .query("INSERT OR REPLACE INTO upload_ids (device_id, upload_id, photo_id, created_ms) VALUES (?, ?, ?, ?)",
               deviceId, std::string_view(uploadId), photoId, now)
        .run();
}

void forgetUploadIds(Store& store, int64_t now)
{
    store.db().query("DELETE FROM upload_ids WHERE created_ms < ?", now - kUploadIdKeepMs).run();
}

} // namespace zelvo
