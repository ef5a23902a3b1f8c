#include "DisplaySetupView.h"

namespace glimmora {

DisplaySetupView::DisplaySetupView(QObject* parent) : KioskTokenSetup(TokenKind::display, parent) {}

DisplaySetupView::~DisplaySetupView() = default;

} // namespace glimmora
