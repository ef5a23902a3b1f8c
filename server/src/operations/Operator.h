#pragma once

#include "stand/DeviceKind.h"
#include "stand/Stand.h"

#include <string>
#include <vector>

namespace zelvo {

// The operator's commands on a stand's data; safe while `serve` runs, since
// both sides go through SQLite's locking.
class Operator {
public:
    explicit Operator(Stand& stand) : stand_(stand) {}

    struct NewToken {
        int64_t id;
        std::string token;
    };
    NewToken addDevice(DeviceKind kind, const std::string& name);
    std::vector<Device> devices();
    bool revokeDevice(int64_t id);
    // "auto", "manual", or "" (the kiosk's own default); robots only.
    bool setShutter(int64_t id, const std::string& shutter);
    bool blockPhotographer(int64_t id);
    NewToken invitePhotographer(int hours);
    std::vector<Invite> invites();
    // 4 to 64 characters without spaces or tabs.
    static bool acceptablePin(const std::string& pin);
    bool setPin(const std::string& pin);
    std::vector<Unlock> unlocks();
    // Photos the admin deleted within the last day, back where they were.
    std::vector<HeldPhoto> restore();
    std::string currentGalleryToken();

private:
    Stand& stand_;
};

} // namespace zelvo
