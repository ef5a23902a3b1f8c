#pragma once

namespace glimmora {

// Starts the web engine the card checkout runs in. Call once, before the
// application object exists (the engine shares the GUI's graphics context).
//
// Chromium's sandbox refuses to run for root, and without it the engine
// aborts the whole app the moment the card tab opens. A kiosk or a
// developer machine may run the app as root (the README's setup does), so
// then, and only then, the sandbox is switched off (QTWEBENGINE_DISABLE_SANDBOX)
// and the log says so; any other user keeps it. Returns whether it was
// switched off here.
bool startCheckoutWebEngine();

} // namespace glimmora
