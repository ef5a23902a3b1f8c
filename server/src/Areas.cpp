#include "Areas.h"

#include "admin/Admin.h"
#include "area/Replies.h"
#include "cards/CardLedger.h"
#include "cards/Cards.h"
#include "console/Console.h"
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
    auto admins = std::make_shared<AdminLogin>(stand);
    registerAdminArea(router, stand, admins);
    registerPhotographerArea(router, stand);
    registerCardsArea(router, stand, cards::makeCardPayments(stand));
    registerConsoleArea(router, stand, admins);
}

} // namespace zelvo
