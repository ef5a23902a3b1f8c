#include "RobotSetupView.h"

#include "Endpoints.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"

namespace glimmora {

RobotSetupView::RobotSetupView(QObject* parent) : KioskTokenSetup(TokenKind::robot, parent) {}

RobotSetupView::~RobotSetupView() = default;

QCoro::Task<std::optional<QString>> RobotSetupView::checkWithServer(QString token)
{
    // Awaited through request() by the caller, which stops there once the
    // screen is gone; a refusal comes as the RequestError.
    co_await context().client().get(QString::fromLatin1(Endpoints::robotStatus), {}, token);
    co_return std::nullopt;
}

void RobotSetupView::tokenAccepted()
{
    // Photos held back under a refused token go with the new one.
    context().outbox().tokenChanged(TokenKind::robot);
}

} // namespace glimmora
