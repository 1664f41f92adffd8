// Process entry of the development gate.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/devgate/cli.hpp"

// Passes the arguments after the program name to run_devgate and returns its result, or 1 after
// printing an escaped std::exception.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return tarnvale::devgate::run_devgate(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnvale-devgate: %s\n", e.what());
    return 1;
  }
}
