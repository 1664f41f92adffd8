#include <memory>

#include "src/ca/authority.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/main/commands.hpp"
#include "src/main/sidecar.hpp"

namespace tarnvale::cli {

using CaResult = std::expected<std::shared_ptr<const ca::CertificateAuthority>, common::ProxyError>;

// ca_command: loads the CA next to the executable, creating it when one of its files is
// missing, and prints its certificate exactly as stored, adding nothing.
asio::awaitable<CommandResult> ca_command(CommandContext ctx) {
  auto dir = sidecar_directory();
  if (!dir) co_return std::unexpected(dir.error());
  // Creating a CA generates a key and writes files: work for the blocking pool.
  // The job is a named local: g++ 12 destroys a lambda temporary written inside a co_await
  // expression twice.
  auto job = [path = *dir]() -> CaResult { return ca::load_or_create_ca(path); };
  auto outcome = co_await common::run_blocking(ctx.blocking, std::move(job));
  if (!outcome) {
    // Only an allocation failure can throw there; it is reported like any failed creation.
    co_return std::unexpected(
        common::ProxyError{common::codes::kFileCreate, "ca job: " + outcome.error().what});
  }
  if (!*outcome) co_return std::unexpected(outcome->error());
  common::write_stdout((**outcome)->certificate_pem());
  co_return CommandResult{};
}

}  // namespace tarnvale::cli
