#pragma once

namespace zelvo {

// The zelvo-server command line: serve, and the operator's commands.
int runCli(int argc, char** argv);

} // namespace zelvo
