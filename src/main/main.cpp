// Process entry: builds the runtime, runs the chosen command on it and exits with its
// status.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "src/common/runtime.hpp"
#include "src/main/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  try {
    tarnvale::common::Runtime runtime;
    tarnvale::cli::CommandContext ctx{runtime.blocking(), &runtime.workers()};
    return runtime.run([&]() { return tarnvale::cli::run_command(arguments, ctx); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
}
