#pragma once

#include "http/Router.h"
#include "stand/DeviceKind.h"
#include "stand/Stand.h"

#include <functional>
#include <optional>

namespace zelvo {

// One upload from start to end: the device of `kind`, `admit` (the
// action's own rules, under the exclusive lock) and the device's rate limit;
// then the photo is checked and stripped outside the lock and filed
// crash-safely into the current round, completing `jobId` if given and
// admitted for it.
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
// plainSource: the source of a photo admitted without its job.
Stored storeUpload(Stand& stand, const Request& r, DeviceKind kind, const char* source, const std::string* jobId,
                   const UploadRule& admit = {}, const char* plainSource = nullptr);

// Adds a photo upload action for devices of `kind`: their token is checked
// before the body is read.
void addUploadAction(Router& router, Stand& stand, const std::string& action, DeviceKind kind, Handler handler);

} // namespace zelvo
