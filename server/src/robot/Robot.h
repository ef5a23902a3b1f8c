#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// The robot kiosk: robot_status, robot_poll, robot_crop, robot_upload, robot_manual.
void registerRobotArea(Router& router, Stand& stand);

} // namespace zelvo
