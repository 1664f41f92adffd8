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
    "       tarnvale-proxy env [--agent NAME] [--format sh|fish|dotenv|json]\n"
    "       tarnvale-proxy run [--agent NAME] [--] COMMAND [ARGS...]\n"
    "       tarnvale-proxy agent add NAME [--allow RULE...] | list | remove NAME | rotate NAME\n"
    "       tarnvale-proxy agent allow NAME RULE | deny NAME RULE\n";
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

// env_command: `env [--agent NAME] [--format sh|fish|dotenv|json]` prints the variables
// that point an agent at the proxy (agent_env.hpp) with the credential of the agent NAME (a
// named agent of proxy-agents.json; by default "tarnvale", the seed's token), creating the
// CA, the seed's token file and the trust bundle when missing. Status 0, or kUsageStatus
// (with the usage text) for other arguments; TR-5018 for a NAME that is no agent name,
// TR-5019 for one no agent has.
asio::awaitable<StatusResult> env_command(CommandContext ctx);

// agent_run_command: `run [--agent NAME] [--] COMMAND [ARGS...]` checks that a proxy accepts
// connections on the listen address (TR-5011 otherwise, COMMAND not started), then replaces
// the process with COMMAND, its environment holding the variables `env --agent NAME`
// prints. Returns only when it does not exec: kUsageStatus without COMMAND; TR-5018 and
// TR-5019 as for `env`; 127 when COMMAND is not found and 126 when it cannot be run, after a
// TR-5012 line.
asio::awaitable<StatusResult> agent_run_command(CommandContext ctx);

// agent_command: `agent add NAME [--allow RULE...]`, `list`, `remove NAME`, `rotate NAME`,
// `allow NAME RULE`, `deny NAME RULE`: the named agents of proxy-agents.json, changed under
// its lock and written whole (agents_file.hpp). `add` and `rotate` print the new token (one
// line, the only output); `list` prints "NAME<tab>RULES" per agent, the rules as one JSON
// array, never a token; the others print nothing. A RULE is one JSON object (policy.hpp).
// Status 0, or kUsageStatus with the usage text for other arguments. Fails with TR-5018 (a
// name), TR-5019 (no such agent), TR-5020 (`add` of an agent that exists), TR-5021 (a RULE
// that is no rule, or that `deny` finds not), TR-5017 (an agents file that cannot be used),
// TR-5007 (the file cannot be written or locked); a failed command leaves the file as it
// was.
asio::awaitable<StatusResult> agent_command(CommandContext ctx);

// write_usage: the version line and the usage text on standard error.
void write_usage();

// run_command: dispatches on the first argument after the program path and returns the
// process exit status (0 success or version, 1 usage or failure). A failure is printed
// as one sanitized line "<code>: <detail>" on standard error.
asio::awaitable<int> run_command(std::span<const std::string> arguments, CommandContext ctx);

}  // namespace tarnvale::cli
