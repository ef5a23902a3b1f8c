#include "Areas.h"

#include "admin/Admin.h"
#include "area/Replies.h"
#include "display/Display.h"
#include "gallery/Gallery.h"
#include "photographer/Photographer.h"
#include "robot/Robot.h"
#include "selfie/Selfie.h"

namespace zelvo {

void registerAreas(Router& router, Stand& stand)
{
    router.any("health", [](const Request&) { return answer(nlohmann::json{{"version", kVersion}}); });
    registerGalleryArea(router, stand);
    registerRobotArea(router, stand);
    registerSelfieArea(router, stand);
    registerDisplayArea(router, stand);
    registerAdminArea(router, stand);
    registerPhotographerArea(router, stand);
    // Postcards are not offered at this stand yet.
    router.any("card_config", [](const Request&) { return answer(nlohmann::json{{"enabled", false}}); });
    router.addPrefix("card_", [](const Request&) { return fail(404, "Postkarten sind an diesem Stand nicht verfügbar."); });
}

} // namespace zelvo
