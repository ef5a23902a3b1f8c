#include "operations/Operator.h"

#include <algorithm>

#include "stand/Crypto.h"

#include <mutex>

namespace zelvo {

Operator::NewToken Operator::addDevice(DeviceKind kind, const std::string& name)
{
    std::lock_guard lock(stand_.lock());
    const std::string token = randomToken();
    const int64_t id = stand_.writer().addDevice(kind, name, hashToken(token), stand_.nowMs());
    return {id, token};
}

std::vector<Device> Operator::devices()
{
    std::lock_guard lock(stand_.lock());
    return stand_.writer().devices();
}

bool Operator::revokeDevice(int64_t id)
{
    std::lock_guard lock(stand_.lock());
    return stand_.writer().setDeviceActive(id, std::nullopt, false);
}

bool Operator::blockPhotographer(int64_t id)
{
    std::lock_guard lock(stand_.lock());
    return stand_.writer().setDeviceActive(id, DeviceKind::Photographer, false);
}

Operator::NewToken Operator::invitePhotographer(int hours)
{
    std::lock_guard lock(stand_.lock());
    const std::string token = randomToken();
    const int64_t now = stand_.nowMs();
    const int64_t id = stand_.writer().addInvite(hashToken(token), now, now + int64_t(hours) * 60 * kMinute);
    return {id, token};
}

std::vector<Invite> Operator::invites()
{
    std::lock_guard lock(stand_.lock());
    return stand_.writer().invites();
}

// Digits only: the app and the console offer a number pad for it.
bool Operator::acceptablePin(const std::string& pin)
{
    return pin.size() >= 4 && pin.size() <= 12 &&
        std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Operator::setPin(const std::string& pin)
{
    const auto hash = hashPin(pin);
    if (!hash)
        return false;
    std::lock_guard lock(stand_.lock());
    Store& store = stand_.writer();
    Transaction t(store.db());
    store.setSetting("pin_hash", *hash);
    store.dropAdminSessions(); // a new PIN logs every admin out
    t.commit();
    return true;
}

std::vector<Unlock> Operator::unlocks()
{
    std::lock_guard lock(stand_.lock());
    return stand_.writer().unlocks(500);
}

bool Operator::setShutter(int64_t id, const std::string& shutter)
{
    std::lock_guard lock(stand_.lock());
    return stand_.writer().setShutter(id, shutter);
}

std::vector<HeldPhoto> Operator::restore()
{
    std::lock_guard lock(stand_.lock());
    Store& store = stand_.writer();
    Transaction t(store.db());
    auto restored = store.restoreHeldPhotos(stand_.nowMs());
    t.commit();
    return restored;
}

std::string Operator::currentGalleryToken()
{
    std::lock_guard lock(stand_.lock());
    return stand_.currentRound().galleryToken;
}

} // namespace zelvo
