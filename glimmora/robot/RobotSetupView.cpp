#include "RobotSetupView.h"

#include "Endpoints.h"
#include "ScreenRequest.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"

namespace glimmora {

RobotSetupView::RobotSetupView(QObject* parent) : KioskTokenSetup(TokenKind::robot, parent) {}

RobotSetupView::~RobotSetupView() = default;

QCoro::Task<std::optional<QString>> RobotSetupView::checkWithServer(QString token)
{
    auto answer =
        co_await request(this, context().client().get(QString::fromLatin1(Endpoints::robotStatus), {}, token));
    // Closed meanwhile: nothing is stored.
    if (!answer)
        co_return QString();
    co_return std::nullopt;
}

void RobotSetupView::tokenAccepted()
{
    // Photos held back under a refused token go with the new one.
    context().outbox().tokenChanged(TokenKind::robot);
}

} // namespace glimmora
