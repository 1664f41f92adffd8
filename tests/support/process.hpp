#pragma once
// Running the real executables from tests: run_process starts a program with the given
// arguments, environment additions and standard input, waits for it (with a deadline),
// and returns what it wrote and its exit status. The program keeps its files next to its
// executable, so tests first copy it into a fresh directory with copy_proxy_into.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarnvale::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // added to (or overriding) the test's environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {});

// copy_proxy_into: copies the built tarnvale-proxy executable into `dir` and returns the
// copy's path.
std::filesystem::path copy_proxy_into(const std::filesystem::path& dir);

}  // namespace tarnvale::testing
