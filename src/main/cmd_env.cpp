// `env` and `run`: the environment that points an agent at the proxy, printed or given to a
// command that then runs in this process's place.

#include <chrono>
#include <cstring>
#include <string>

#include "libs/core/secret.hpp"
#include "src/agents/agent.hpp"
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

// option_value: the value of the option `name` at `arguments[at]` ("--name VALUE" or
// "--name=VALUE"), advancing `at` past it; nothing when another word stands there.
std::optional<std::string> option_value(std::span<const std::string> arguments, std::size_t& at,
                                        std::string_view name) {
  const std::string& word = arguments[at];
  if (word == name && at + 1 < arguments.size()) {
    at += 2;
    return arguments[at - 1];
  }
  if (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=') {
    at += 1;
    return word.substr(name.size() + 1);
  }
  return std::nullopt;
}

// EnvArguments: what `env` was asked for.
struct EnvArguments {
  EnvFormat format = EnvFormat::kSh;
  std::string agent = std::string(agents::kSeedAgentName);
};

// env_arguments: `env`'s options, "--format F" and "--agent NAME" (each also with "="),
// each at most once, in any order. Nothing for anything else.
std::optional<EnvArguments> env_arguments(std::span<const std::string> arguments) {
  EnvArguments out;
  bool format_seen = false, agent_seen = false;
  for (std::size_t at = 0; at < arguments.size();) {
    if (auto format = format_seen ? std::nullopt : option_value(arguments, at, "--format")) {
      auto parsed = parse_env_format(*format);
      if (!parsed) return std::nullopt;
      out.format = *parsed;
      format_seen = true;
      continue;
    }
    if (auto agent = agent_seen ? std::nullopt : option_value(arguments, at, "--agent")) {
      out.agent = std::move(*agent);
      agent_seen = true;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

// agent_command_of: COMMAND and its arguments from `run`'s arguments: everything after a
// leading "--", or everything when the first word is not an option. Empty for no COMMAND
// or an option `run` does not take.
std::span<const std::string> agent_command_of(std::span<const std::string> arguments) {
  if (!arguments.empty() && arguments[0] == "--") return arguments.subspan(1);
  if (!arguments.empty() && arguments[0].starts_with('-')) return {};
  return arguments;
}

// RunArguments: what `run` was asked for: the agent (an optional leading "--agent NAME")
// and COMMAND with its arguments (empty when there is none).
struct RunArguments {
  std::string agent = std::string(agents::kSeedAgentName);
  std::span<const std::string> command;
};

RunArguments run_arguments(std::span<const std::string> arguments) {
  RunArguments out;
  std::size_t at = 0;
  if (!arguments.empty()) {
    if (auto agent = option_value(arguments, at, "--agent")) out.agent = std::move(*agent);
  }
  out.command = agent_command_of(arguments.subspan(at));
  return out;
}

// check_agent: nothing for the seed's agent or a valid name; TR-5018 otherwise.
std::expected<void, ProxyError> check_agent(std::string_view agent) {
  if (agent == agents::kSeedAgentName) return {};
  return agents::check_agent_name(agent);
}

// prepare: the agent's variables, computed on the blocking pool (it may create a CA, which
// generates a key, and reads the machine's trust anchors).
asio::awaitable<VariablesResult> prepare(CommandContext ctx, const ListenAddress& listen,
                                         const std::string& agent) {
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  // The job is a named local: g++ 12 destroys a lambda temporary written inside a co_await
  // expression twice.
  auto job = [dir = *directory, listen, agent] {
    return prepare_agent_variables(dir, listen, agent);
  };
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
  auto arguments = env_arguments(ctx.arguments);
  if (!arguments) {
    write_usage();
    co_return kUsageStatus;
  }
  if (auto valid = check_agent(arguments->agent); !valid) co_return std::unexpected(valid.error());
  auto listen = co_await resolve_listen(ctx);
  if (!listen) co_return std::unexpected(listen.error());
  auto variables = co_await prepare(ctx, listen->address, arguments->agent);
  if (!variables) co_return std::unexpected(variables.error());
  auto text = format_variables(*variables, arguments->format);
  wipe_values(*variables);
  if (!text) co_return std::unexpected(text.error());
  common::write_stdout(*text);
  core::wipe({reinterpret_cast<std::uint8_t*>(text->data()), text->size()});
  co_return 0;
}

asio::awaitable<StatusResult> agent_run_command(CommandContext ctx) {
  const auto arguments = run_arguments(ctx.arguments);
  const auto command = arguments.command;
  if (command.empty()) {
    write_usage();
    co_return kUsageStatus;
  }
  if (auto valid = check_agent(arguments.agent); !valid) co_return std::unexpected(valid.error());
  auto listen = co_await resolve_listen(ctx);
  if (!listen) co_return std::unexpected(listen.error());
  auto check = [endpoints = listen->endpoints] { return check_proxy_listening(endpoints); };
  auto listening = co_await common::run_blocking(ctx.blocking, std::move(check));
  if (!listening) co_return std::unexpected(not_listening(listen->address, listening.error().what));
  if (!*listening) co_return std::unexpected(not_listening(listen->address, listening->error()));

  auto variables = co_await prepare(ctx, listen->address, arguments.agent);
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
