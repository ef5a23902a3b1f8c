#include "CheckoutWebEngine.h"

#include <QLoggingCategory>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <unistd.h>

namespace glimmora {

namespace {
Q_LOGGING_CATEGORY(lcWebEngine, "glimmora.webengine", QtInfoMsg)
}

bool startCheckoutWebEngine()
{
    bool switchedOff = false;
    if (::geteuid() == 0) {
        if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
            switchedOff = true;
        }
        qCWarning(lcWebEngine,
                  "running as root: the card checkout's web engine runs without its sandbox "
                  "(QTWEBENGINE_DISABLE_SANDBOX=1); run the app as an ordinary user to keep it");
    }
    QtWebEngineQuick::initialize();
    return switchedOff;
}

} // namespace glimmora
