#include "src/main/commands.hpp"

namespace tarnvale::cli {

asio::awaitable<CommandResult> init_command(CommandContext) {
  co_return std::unexpected(
      common::ProxyError{common::codes::kTR5009, "the init command is not available yet"});
}

}  // namespace tarnvale::cli
