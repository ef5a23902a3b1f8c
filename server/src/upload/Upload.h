#pragma once

#include "http/Router.h"
#include "stand/DeviceKind.h"
#include "stand/Stand.h"

#include <functional>
#include <optional>

namespace zelvo {

// One upload from start to end: the device of `kind`, `admit` (the
// action's own rules, under the exclusive lock) and the device's rate limit,
// all before anything of the photo is decoded; then the file the body was
// stripped into while it arrived is synced and filed crash-safely into the
// current round, completing `jobId` if given and admitted for it.
struct Stored {
    std::optional<int64_t> photoId;
    std::optional<Reply> error;
};
// What the action's rules make of an upload: refused with a reply, or
// filed, for its job or (withoutJob) as a plain photo of the round.
struct Admission {
    std::optional<Reply> refusal;
    bool withoutJob = false;
};
using UploadRule = std::function<Admission(int64_t deviceId, int64_t now)>;
// plainSource: the source of a photo admitted without its job. acceptHeif:
// HEIC/HEIF is taken too and converted to JPEG before anyone sees it.
//
// The photo is filed unchecked and acknowledged; its decode check runs on
// the rendition worker, and until it passed nobody sees the photo.
Stored storeUpload(Stand& stand, const Request& r, DeviceKind kind, const char* source, const std::string* jobId,
                   const UploadRule& admit = {}, const char* plainSource = nullptr, bool acceptHeif = false);

// Adds a photo upload action for devices of `kind`: their token is checked
// before the body is read.
void addUploadAction(Router& router, Stand& stand, const std::string& action, DeviceKind kind, Handler handler);

} // namespace zelvo
