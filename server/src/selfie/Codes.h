#pragma once

#include "stand/Stand.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zelvo {

// The six-digit selfie codes of the robots (shown on the kiosk and the
// display) and the job a robot and a visitor share; used by the robot and
// display areas too.
bool codeIsFresh(const Config& config, const Device& robot, int64_t now);
// The robot's code, renewed when stale or when forced; exclusive lock held.
std::string freshCode(Stand& stand, Device& robot, int64_t now, bool force);
nlohmann::json jobJson(const SelfieJob& job, const std::string& visitorToken);

} // namespace zelvo
