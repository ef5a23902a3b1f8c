#pragma once

#include "admin/Admin.h"
#include "http/Router.h"
#include "stand/Stand.h"

#include <memory>

namespace zelvo {

// The stand's web console (`<base>console/`): the page's files are static;
// every `console_*` action but login needs a session cookie, and every
// changing one (POST) also the session's CSRF token and a same-origin
// Origin header. The PIN check is the admin login's own.
void registerConsoleArea(Router& router, Stand& stand, std::shared_ptr<AdminLogin> admins);

} // namespace zelvo
