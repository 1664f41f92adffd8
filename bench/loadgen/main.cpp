// tarnvale-loadgen: drives HTTPS requests through a proxy (or straight to the upstream)
// and reports throughput, latency, errors and the watched processes' CPU and memory.
// Run with --help for the command line.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "bench/loadgen/modes.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/proc_watch.hpp"
#include "bench/loadgen/report.hpp"

namespace {

// raise_open_file_limit: the soft limit up to the hard one, so that a run may hold many
// tunnels at once.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int usage_error(std::string_view message) {
  std::fprintf(stderr, "tarnvale-loadgen: %.*s\n\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(tarnvale::loadgen::usage().size()),
               tarnvale::loadgen::usage().data());
  return 2;
}

int run_error(const std::string& message) {
  std::fprintf(stderr, "tarnvale-loadgen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnvale::loadgen;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options && options.error() == "help") {
    std::fwrite(usage().data(), 1, usage().size(), stdout);
    return 0;
  }
  if (!options) return usage_error(options.error());

  // A peer that goes away mid-write is an error of that request, not the end of the run.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  OPENSSL_init_ssl(0, nullptr);

  ProcessWatch watch(options->watch);
  if (auto ok = watch.check_readable(); !ok) return run_error(ok.error());
  auto result = run_mode(*options, watch);
  if (!result) return run_error(result.error());
  std::string report =
      options->json ? json_report(*options, *result) : text_report(*options, *result);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
