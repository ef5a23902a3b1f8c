#include "CheckoutWebEngine.h"
#include "GlimmoraApp.h"

int main(int argc, char** argv)
{
    // The card checkout's web engine shares the GUI's graphics context: it
    // must be set up before the application object exists.
    glimmora::startCheckoutWebEngine();
    return glimmora::GlimmoraApp::run(argc, argv);
}
