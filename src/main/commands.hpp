#pragma once
// The command routines and the dispatch that picks one from the first argument.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/common/proxy_error.hpp"
#include "src/common/runtime.hpp"

namespace tarnvale::cli {

namespace asio = boost::asio;

inline constexpr std::string_view kProgramName = "tarnvale-proxy";
// The version set by the build (project(VERSION) in CMakeLists.txt).
inline constexpr std::string_view kVersion = TARNVALE_VERSION;
inline constexpr std::string_view kUsageLine = "usage: tarnvale-proxy <init|serve|ca|version>\n";
// The usage lines of the commands that take arguments, shown after kUsageLine.
inline constexpr std::string_view kUsageMoreLines =
    "       tarnvale-proxy env [--format sh|fish|dotenv|json]\n"
    "       tarnvale-proxy run [--] COMMAND [ARGS...]\n";
// The exit status of a command called with arguments it does not take.
inline constexpr int kUsageStatus = 2;

// CommandContext: what every command routine may use besides the process environment.
struct CommandContext {
  asio::thread_pool& blocking;  // the pool for blocking or CPU-heavy work
  // The I/O workers `serve` spreads its connections over; null: all on the main context.
  common::IoWorkers* workers = nullptr;
  // The arguments after the command word; only `env` and `run` read them.
  std::span<const std::string> arguments = {};
};

using CommandResult = std::expected<void, common::ProxyError>;
// StatusResult: the exit status a command chose itself (usage, or the status of the command
// it ran), or the ProxyError that ends it with status 1.
using StatusResult = std::expected<int, common::ProxyError>;

// The command routines. Each returns success or the ProxyError that ends the process.
asio::awaitable<CommandResult> serve_command(CommandContext ctx);
asio::awaitable<CommandResult> init_command(CommandContext ctx);
asio::awaitable<CommandResult> ca_command(CommandContext ctx);

// env_command: `env [--format sh|fish|dotenv|json]` prints the variables that point an
// agent at the proxy (agent_env.hpp), creating the CA, the token file and the trust bundle
// when missing. Status 0, or kUsageStatus (with the usage text) for other arguments.
asio::awaitable<StatusResult> env_command(CommandContext ctx);

// agent_run_command: `run [--] COMMAND [ARGS...]` checks that a proxy accepts connections
// on the listen address (TR-5011 otherwise, COMMAND not started), then replaces the process
// with COMMAND, its environment holding the variables `env` prints. Returns only when it
// does not exec: kUsageStatus without COMMAND; 127 when COMMAND is not found and 126 when
// it cannot be run, after a TR-5012 line.
asio::awaitable<StatusResult> agent_run_command(CommandContext ctx);

// write_usage: the version line and the usage text on standard error.
void write_usage();

// run_command: dispatches on the first argument after the program path and returns the
// process exit status (0 success or version, 1 usage or failure). A failure is printed
// as one sanitized line "<code>: <detail>" on standard error.
asio::awaitable<int> run_command(std::span<const std::string> arguments, CommandContext ctx);

}  // namespace tarnvale::cli
