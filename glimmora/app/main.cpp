#include "GlimmoraApp.h"

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

int main(int argc, char** argv)
{
    // The card checkout's web engine shares the GUI's graphics context: it
    // must be set up before the application object exists.
    QtWebEngineQuick::initialize();
    return glimmora::GlimmoraApp::run(argc, argv);
}
