#pragma once
// The command routines and the dispatch that picks one from the first argument.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/common/proxy_error.hpp"

namespace tarnvale::cli {

namespace asio = boost::asio;

inline constexpr std::string_view kProgramName = "tarnvale-proxy";
inline constexpr std::string_view kVersion = "1.6.5";
inline constexpr std::string_view kUsageLine = "usage: tarnvale-proxy <init|serve|ca|version>\n";

// CommandContext: what every command routine may use besides the process environment.
struct CommandContext {
  asio::thread_pool& blocking;  // the pool for blocking or CPU-heavy work
};

using CommandResult = std::expected<void, common::ProxyError>;

// The command routines. Each returns success or the ProxyError that ends the process.
asio::awaitable<CommandResult> serve_command(CommandContext ctx);
asio::awaitable<CommandResult> init_command(CommandContext ctx);
asio::awaitable<CommandResult> ca_command(CommandContext ctx);

// run_command: dispatches on the first argument after the program path and returns the
// process exit status (0 success or version, 1 usage or failure). A failure is printed
// as one sanitized line "<code>: <detail>" on standard error.
asio::awaitable<int> run_command(std::span<const std::string> arguments, CommandContext ctx);

}  // namespace tarnvale::cli
