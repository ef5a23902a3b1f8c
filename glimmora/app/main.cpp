#include "GlimmoraApp.h"

int main(int argc, char** argv)
{
    return glimmora::GlimmoraApp::run(argc, argv);
}
