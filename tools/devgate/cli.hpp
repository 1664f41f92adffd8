#pragma once
// The command line of the development gate:
//   tarnvale-devgate init <state-dir>
//   tarnvale-devgate enroll <state-dir> <gate-host>
//   tarnvale-devgate serve <state-dir> <vault-file> [<address> [<port>]]
//   tarnvale-devgate help
// Results go to standard output, diagnostics to standard error; the exit status is 0 on
// success and 1 on bad usage or failure.

#include <string>
#include <vector>

namespace tarnvale::devgate {

// The usage text, printed for `help` (standard output) and for bad usage (standard error).
extern const char* const kUsage;

// run_devgate: runs the command line `args` (without the program name) and returns the
// exit status. `serve` runs until SIGINT or SIGTERM.
int run_devgate(const std::vector<std::string>& args);

}  // namespace tarnvale::devgate
