#include "selfie/Codes.h"

#include "area/Replies.h"
#include "stand/Crypto.h"

#include <set>

namespace zelvo {

bool codeIsFresh(const Config& config, const Device& robot, int64_t now)
{
    const int64_t maxAge = int64_t(config.selfieCodeMinutes) * kMinute;
    return isSixDigits(robot.selfieCode) && robot.codeSetMs + maxAge > now && robot.codeSetMs <= now;
}

std::string freshCode(Stand& stand, Device& robot, int64_t now, bool force)
{
    if (!force && codeIsFresh(stand.config(), robot, now))
        return robot.selfieCode;
    Store& store = stand.writer();
    std::set<std::string> taken;
    for (const auto& other : store.activeRobots())
        if (other.id != robot.id)
            taken.insert(other.selfieCode);
    std::string code;
    do
        code = randomCode();
    while (taken.count(code) || code == robot.selfieCode);
    store.setSelfieCode(robot.id, code, now);
    robot.selfieCode = code;
    robot.codeSetMs = now;
    return code;
}

// No gallery path here: the round's token opens every photo of it, and a
// job is only a promise of one; selfie_gallery hands it out once the
// visitor's photo is filed.
nlohmann::json jobJson(const SelfieJob& job, const std::string& visitorToken)
{
    return nlohmann::json{{"job", job.id},
                          {"visitor_token", visitorToken},
                          {"capture_at", double(job.captureAtMs) / 1000.0},
                          {"countdown", job.countdown}};
}

} // namespace zelvo
