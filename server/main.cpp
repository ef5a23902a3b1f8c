#include "cli/Cli.h"

int main(int argc, char** argv) { return zelvo::runCli(argc, argv); }
