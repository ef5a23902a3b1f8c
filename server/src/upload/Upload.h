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
// crash-safely into the current round, completing `jobId` if given.
struct Stored {
    std::optional<int64_t> photoId;
    std::optional<Reply> error;
};
using UploadRule = std::function<std::optional<Reply>(int64_t deviceId, int64_t now)>;
Stored storeUpload(Stand& stand, const Request& r, DeviceKind kind, const char* source, const std::string* jobId,
                   const UploadRule& admit = {});

// Adds a photo upload action for devices of `kind`: their token is checked
// before the body is read.
void addUploadAction(Router& router, Stand& stand, const std::string& action, DeviceKind kind, Handler handler);

} // namespace zelvo
