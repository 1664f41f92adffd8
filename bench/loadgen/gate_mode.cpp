// gate: the vault exchange the proxy runs for a request that carries a reference, without
// the proxy. The client is built the way `serve` builds it, from the installation's sealed
// configuration and the gate key setting of the environment.

#include <boost/asio/thread_pool.hpp>

#include "bench/loadgen/modes.hpp"
#include "libs/core/config.hpp"
#include "libs/core/errors.hpp"
#include "src/common/runtime.hpp"
#include "src/inject/references.hpp"
#include "src/main/sidecar.hpp"
#include "src/vault/gate_client.hpp"
#include "src/vault/gate_lookup.hpp"

namespace tarnvale::loadgen {
namespace {

namespace asio = boost::asio;

// load_install_config: the configuration `serve` would load in `directory`.
std::expected<core::LoadedConfig, std::string> load_install_config(
    const std::filesystem::path& directory) {
  auto path = directory / cli::kConfigFileName;
  if (auto ok = cli::check_config_for_read(path); !ok) {
    return std::unexpected(common::display(ok.error()));
  }
  auto config = core::load_config(path);
  if (!config) return std::unexpected(core::display(config.error()));
  return std::move(*config);
}

// gate_worker: exchanges one after another until the window closes. Each runs on the
// blocking pool from its start to its opened field, as the proxy's injection step does.
asio::awaitable<void> gate_worker(asio::thread_pool& blocking, const vault::VaultLookup& lookup,
                                  const inject::CredentialRef& reference,
                                  const std::string& target_host, Window window, Tally& tally) {
  while (Clock::now() < window.until) {
    auto start = Clock::now();
    auto resolving =
        common::run_on_pool(blocking, inject::resolve_reference(reference, lookup, target_host));
    auto value = co_await std::move(resolving);
    Outcome outcome;
    if (!value) outcome = std::unexpected(common::display(value.error()));
    tally.record(start, Clock::now(), outcome);
  }
}

}  // namespace

std::expected<RunResult, std::string> run_gate(const Options& options, ProcessWatch& watch) {
  auto config = load_install_config(*options.install_dir);
  if (!config) return std::unexpected(config.error());
  // One blocking thread per worker: each exchange holds its thread for the whole exchange.
  asio::thread_pool blocking(options.connections);
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  auto client =
      vault::GateClient::create(*config, vault::gate_public_key_setting(), blocking, timeout);
  if (!client) return std::unexpected(common::display(client.error()));
  vault::GateLookup lookup(*client);
  inject::CredentialRef reference{
      options.title, options.field,
      std::string(inject::kReferenceScheme) + options.title + "/" + options.field};
  return run_timed(options, watch, [&](Tally& tally, const Window& window) {
    return gate_worker(blocking, lookup, reference, options.url.host, window, tally);
  });
}

}  // namespace tarnvale::loadgen
