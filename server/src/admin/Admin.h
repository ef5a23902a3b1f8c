#pragma once

#include "http/Router.h"
#include "stand/Stand.h"

namespace zelvo {

// The stand's admin: login, admin_archive, admin_next, admin_delete_group, admin_extend,
// admin_requests.
void registerAdminArea(Router& router, Stand& stand);

} // namespace zelvo
