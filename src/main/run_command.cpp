
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/main/commands.hpp"

namespace tarnvale::cli {
namespace {

using CommandRoutine = asio::awaitable<CommandResult> (*)(CommandContext);
using StatusRoutine = asio::awaitable<StatusResult> (*)(CommandContext);

struct CommandWord {
  std::string_view word;
  CommandRoutine routine;
};

struct StatusCommandWord {
  std::string_view word;
  StatusRoutine routine;
};

// The command words, compared exactly (case-sensitive, whole argument). The first ones
// ignore further arguments; the second ones read them and choose their exit status.
constexpr CommandWord kCommands[] = {
    {"serve", &serve_command},
    {"init", &init_command},
    {"ca", &ca_command},
};
constexpr StatusCommandWord kStatusCommands[] = {
    {"env", &env_command},
    {"run", &agent_run_command},
    {"agent", &agent_command},
};

std::string version_line() {
  std::string line(kProgramName);
  line += ' ';
  line += kVersion;
  line += '\n';
  return line;
}

bool is_version_word(std::string_view word) {
  return word == "version" || word == "--version" || word == "-V";
}

std::string usage_text() {
  std::string text = version_line();
  text += kUsageLine;
  text += kUsageMoreLines;
  return text;
}

int usage(std::string_view word) {
  std::string text = usage_text();
  if (!word.empty()) {
    // The word is shown exactly as typed: it is the operator's own input on their terminal.
    text += "unknown command: ";
    text += word;
    text += '\n';
  }
  common::log_line(std::string_view(text).substr(0, text.size() - 1));
  return 1;
}

}  // namespace

void write_usage() {
  std::string text = usage_text();
  common::log_line(std::string_view(text).substr(0, text.size() - 1));
}

asio::awaitable<int> run_command(std::span<const std::string> arguments, CommandContext ctx) {
  std::string_view word = arguments.size() > 1 ? std::string_view(arguments[1]) : "";
  if (is_version_word(word)) {
    common::write_stdout(version_line());
    co_return 0;
  }
  for (const auto& command : kCommands) {
    if (command.word != word) continue;
    CommandResult result = co_await command.routine(ctx);
    if (result) co_return 0;
    common::log_error(result.error());
    co_return 1;
  }
  if (arguments.size() > 2) ctx.arguments = arguments.subspan(2);
  for (const auto& command : kStatusCommands) {
    if (command.word != word) continue;
    StatusResult result = co_await command.routine(ctx);
    if (result) co_return *result;
    common::log_error(result.error());
    co_return 1;
  }
  co_return usage(word);
}

}  // namespace tarnvale::cli
