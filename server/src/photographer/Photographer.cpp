#include "photographer/Photographer.h"

#include "area/Access.h"
#include "area/Replies.h"
#include "area/TypedText.h"
#include "stand/Crypto.h"
#include "upload/Upload.h"

#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

Reply registerPhotographer(Stand& stand, const Request& r)
{
    const std::string* reg = r.field("reg_token");
    const std::string* nameText = r.field("name");
    if (!reg)
        return missing("reg_token");
    if (!nameText)
        return missing("name");
    const std::string name = trimBlanks(*nameText);
    if (const auto problem = typedTextProblem(name, "Gerätename"))
        return fail(400, *problem);
    if (codePoints(name) < 2 || codePoints(name) > 64)
        return fail(400, "Der Gerätename muss 2 bis 64 Zeichen lang sein.");
    const int64_t now = stand.nowMs();
    if (!stand.limits().registrations.tryAcquire(r.clientIp, now))
        return fail(429, kTooMany);
    std::lock_guard lock(stand.lock());
    Store& store = stand.writer();
    const auto invite = store.inviteByToken(hashToken(trimBlanks(*reg)));
    if (!invite || invite->expiresMs <= now)
        return fail(403, "Registrierungs-Token ungültig oder abgelaufen.");
    const std::string token = randomToken();
    Transaction t(store.db());
    const int64_t id = store.addDevice(DeviceKind::Photographer, name, hashToken(token), now, invite->id);
    store.countInviteUse(invite->id);
    t.commit();
    return answer(json{{"device_token", token}, {"id", id}});
}

Reply photographerStatus(Stand& stand, const Request& r)
{
    std::shared_lock lock(stand.lock());
    auto check = deviceFor(stand.reader(), r, DeviceKind::Photographer);
    if (check.error)
        return *check.error;
    return ok(json{{"name", check.device->name}});
}

Reply uploadPhoto(Stand& stand, const Request& r)
{
    const Stored stored = storeUpload(stand, r, DeviceKind::Photographer, "photographer", nullptr, {}, nullptr,
                                      /*acceptHeif=*/true);
    if (stored.error)
        return *stored.error;
    return ok(json{{"photo_id", *stored.photoId}});
}

} // namespace

void registerPhotographerArea(Router& router, Stand& stand)
{
    router.any("register_photographer", [&stand](const Request& r) { return registerPhotographer(stand, r); });
    router.any("photographer_status", [&stand](const Request& r) { return photographerStatus(stand, r); });
    addUploadAction(router, stand, "upload_photo", DeviceKind::Photographer,
                    [&stand](const Request& r) { return uploadPhoto(stand, r); });
}

} // namespace zelvo
