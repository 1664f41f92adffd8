
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/main/commands.hpp"

namespace tarnvale::cli {
namespace {

using CommandRoutine = asio::awaitable<CommandResult> (*)(CommandContext);

struct CommandWord {
  std::string_view word;
  CommandRoutine routine;
};

// The command words, compared exactly (case-sensitive, whole argument).
constexpr CommandWord kCommands[] = {
    {"serve", &serve_command},
    {"init", &init_command},
    {"ca", &ca_command},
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

int usage(std::string_view word) {
  std::string text = version_line();
  text += kUsageLine;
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
  co_return usage(word);
}

}  // namespace tarnvale::cli
