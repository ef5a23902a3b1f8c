#pragma once

#include "stand/Store.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo {

// A phone that lost the acknowledgement of an upload sends the same photo
// again with the same client-made "upload_id": it is answered with the photo
// filed the first time. Ids are kept per device for a day.
inline constexpr const char* kUploadIdSchema = R"sql(
    CREATE TABLE upload_ids (
        device_id INTEGER NOT NULL,
        upload_id TEXT NOT NULL,
        photo_id INTEGER NOT NULL,
        created_ms INTEGER NOT NULL,
        PRIMARY KEY (device_id, upload_id)
    );
    CREATE INDEX upload_ids_created ON upload_ids (created_ms);
)sql";

inline constexpr int64_t kUploadIdKeepMs = 24LL * 60 * 60 * 1000;
// Longer ids are refused rather than stored.
inline constexpr std::size_t kUploadIdMaxBytes = 100;

// The photo filed for this device's id within the last day.
std::optional<int64_t> findUpload(Store& store, int64_t deviceId, const std::string& uploadId, int64_t now);
void rememberUpload(Store& store, int64_t deviceId, const std::string& uploadId, int64_t photoId, int64_t now);
// Housekeeping: forgets ids older than a day.
void forgetUploadIds(Store& store, int64_t now);

} // namespace zelvo
