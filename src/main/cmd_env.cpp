// `env` and `run`: the environment that points an agent at the proxy, printed or given to a
// command that then runs in this process's place.

#include <chrono>
#include <cstring>
#include <string>

#include "libs/core/secret.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/main/agent_env.hpp"
#include "src/main/agent_setup.hpp"
#include "src/main/commands.hpp"
#include "src/main/sidecar.hpp"

namespace tarnvale::cli {
namespace {

using common::ProxyError;
namespace codes = common::codes;
using VariablesResult = std::expected<std::vector<EnvVar>, ProxyError>;

void wipe_values(std::vector<EnvVar>& variables) {
  for (auto& variable : variables) {
    core::wipe({reinterpret_cast<std::uint8_t*>(variable.value.data()), variable.value.size()});
  }
}

// format_argument: the format named by `env`'s arguments: none, "--format X" or
// "--format=X". Nothing for anything else.
std::optional<EnvFormat> format_argument(std::span<const std::string> arguments) {
  if (arguments.empty()) return EnvFormat::kSh;
  if (arguments.size() == 2 && arguments[0] == "--format") return parse_env_format(arguments[1]);
  constexpr std::string_view kJoined = "--format=";
  if (arguments.size() == 1 && arguments[0].starts_with(kJoined)) {
    return parse_env_format(std::string_view(arguments[0]).substr(kJoined.size()));
  }
  return std::nullopt;
}

// agent_command_of: COMMAND and its arguments from `run`'s arguments: everything after a
// leading "--", or everything when the first word is not an option. Empty for no COMMAND
// or an option `run` does not take.
std::span<const std::string> agent_command_of(std::span<const std::string> arguments) {
  if (!arguments.empty() && arguments[0] == "--") return arguments.subspan(1);
  if (!arguments.empty() && arguments[0].starts_with('-')) return {};
  return arguments;
}

// prepare: the agent's variables, computed on the blocking pool (it may create a CA, which
// generates a key, and reads the machine's trust anchors).
asio::awaitable<VariablesResult> prepare(CommandContext ctx, const ListenAddress& listen) {
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  // The job is a named local: g++ 12 destroys a lambda temporary written inside a co_await
  // expression twice.
  auto job = [dir = *directory, listen] { return prepare_agent_variables(dir, listen); };
  auto outcome = co_await common::run_blocking(ctx.blocking, std::move(job));
  if (!outcome) {
    co_return std::unexpected(ProxyError{codes::kFileCreate, "env job: " + outcome.error().what});
  }
  co_return std::move(*outcome);
}

// resolve_listen: the listen address as serve resolves it, with the opt-in read from the
// sidecar directory as serve reads it, so that env and run fail with serve's own error
// rather than point an agent at an address serve refuses.
asio::awaitable<std::expected<ResolvedListen, ProxyError>> resolve_listen(CommandContext ctx) {
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  co_return co_await resolve_listen_address(listen_address_from_env(),
                                            allow_private_present(*directory), ctx.blocking);
}

ProxyError not_listening(const ListenAddress& listen, const std::string& reason) {
  auto directory = sidecar_directory();
  std::string start = directory ? (*directory / kProgramName).string() : std::string(kProgramName);
  return ProxyError{codes::kProxyNotListening, "nothing accepts connections on " + listen.text() +
                                                   " (" + reason +
                                                   "); start the proxy first: " + start + " serve"};
}

}  // namespace

asio::awaitable<StatusResult> env_command(CommandContext ctx) {
  auto format = format_argument(ctx.arguments);
  if (!format) {
    write_usage();
    co_return kUsageStatus;
  }
  auto listen = co_await resolve_listen(ctx);
  if (!listen) co_return std::unexpected(listen.error());
  auto variables = co_await prepare(ctx, listen->address);
  if (!variables) co_return std::unexpected(variables.error());
  auto text = format_variables(*variables, *format);
  wipe_values(*variables);
  if (!text) co_return std::unexpected(text.error());
  common::write_stdout(*text);
  core::wipe({reinterpret_cast<std::uint8_t*>(text->data()), text->size()});
  co_return 0;
}

asio::awaitable<StatusResult> agent_run_command(CommandContext ctx) {
  auto command = agent_command_of(ctx.arguments);
  if (command.empty()) {
    write_usage();
    co_return kUsageStatus;
  }
  auto listen = co_await resolve_listen(ctx);
  if (!listen) co_return std::unexpected(listen.error());
  auto check = [endpoints = listen->endpoints] { return check_proxy_listening(endpoints); };
  auto listening = co_await common::run_blocking(ctx.blocking, std::move(check));
  if (!listening) co_return std::unexpected(not_listening(listen->address, listening.error().what));
  if (!*listening) co_return std::unexpected(not_listening(listen->address, listening->error()));

  auto variables = co_await prepare(ctx, listen->address);
  if (!variables) co_return std::unexpected(variables.error());
  // Back on an I/O thread here: its signal mask is the process's own, which the command
  // inherits (the blocking pool's threads block every signal).
  int error = exec_with_variables(command, *variables);
  wipe_values(*variables);
  common::log_error(ProxyError{codes::kAgentNotStarted,
                               "cannot run " + command[0] + ": " + std::strerror(error)});
  co_return error == ENOENT ? 127 : 126;
}

}  // namespace tarnvale::cli
