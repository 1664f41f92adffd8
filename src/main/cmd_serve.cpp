// `serve`: loads everything a connection needs, binds the listener, prints the banner and
// accepts connections until Ctrl-C or SIGTERM.

#include <csignal>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/core/config.hpp"
#include "src/agents/agents_file.hpp"
#include "src/agents/registry.hpp"
#include "src/ca/authority.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/main/commands.hpp"
#include "src/main/serve_setup.hpp"
#include "src/main/sidecar.hpp"
#include "src/server/listener.hpp"
#include "src/server/preamble.hpp"
#include "src/vault/gate_client.hpp"
#include "src/vault/gate_lookup.hpp"

namespace tarnvale::cli {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using common::ProxyError;
namespace codes = common::codes;

template <class T>
using Result = std::expected<T, ProxyError>;

// bind_listener: a listener on the first of `listen`'s endpoints that accepts; TR-5010
// "bind <addr>: <reason>" with the last endpoint's reason when none does.
Result<tcp::acceptor> bind_listener(const ResolvedListen& listen,
                                    const asio::any_io_executor& executor) {
  std::string last_error = "no address to bind";
  for (const auto& endpoint : listen.endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) return acceptor;
    last_error = ec.message();
  }
  return std::unexpected(listen_bind_error(listen.address, last_error));
}

// load_server_setup: everything a connection needs that lives in files next to the
// executable: the configuration and the vault's gate, the CA, the proxy token's credential
// (the token itself wiped at once), the decision log and the named agents, with the wait
// settings.
Result<server::ServerSetup> load_server_setup(const fs::path& directory, bool allow_private,
                                              const WaitSettings& waits,
                                              asio::thread_pool& blocking) {
  auto conf = config_path();
  if (!conf) return std::unexpected(conf.error());
  if (auto ok = check_config_for_read(*conf); !ok) return std::unexpected(ok.error());
  auto config = core::load_config(*conf);
  if (!config)
    return std::unexpected(ProxyError{codes::kConfigInvalid, core::display(config.error())});

  auto ca = ca::load_or_create_ca(directory);
  if (!ca) return std::unexpected(ca.error());
  auto token = load_or_create_proxy_token(directory);
  if (!token) return std::unexpected(token.error());
  auto credential = server::expected_proxy_credential(core::as_bytes(*token));
  core::wipe({reinterpret_cast<std::uint8_t*>(token->data()), token->size()});

  auto gate = vault::GateClient::create(*config, vault::gate_public_key_setting(), blocking);
  if (!gate) return std::unexpected(gate.error());
  auto audit_log = open_audit_log(directory);
  if (!audit_log) return std::unexpected(audit_log.error());
  auto named_agents = agents::AgentRegistry::load(directory / agents::kAgentsFileName, blocking);
  if (!named_agents) return std::unexpected(named_agents.error());
  server::ServerSetup setup;
  setup.agents = std::move(*named_agents);
  setup.audit = *audit_log;
  setup.expected_credential = std::move(credential);
  setup.allow_private = allow_private;
  setup.ca = std::move(*ca);
  setup.vault = std::make_shared<vault::GateLookup>(*gate);
  setup.tunnel_durations.forward.response_head = waits.response_head;
  setup.tunnel_durations.forward.body.idle = waits.body_idle;
  setup.tunnel_durations.websocket_idle = waits.websocket_idle;
  return setup;
}

}  // namespace

asio::awaitable<CommandResult> serve_command(CommandContext ctx) {
  OPENSSL_init_ssl(0, nullptr);
  // Settings first: a mistyped wait stops serve before it touches a file.
  auto waits = wait_settings_from_env();
  if (!waits) co_return std::unexpected(waits.error());
  auto http2 = http2_mode_from_env();
  if (!http2) co_return std::unexpected(http2.error());
  auto places = inject_places_from_env();
  if (!places) co_return std::unexpected(places.error());
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  bool allow_private = allow_private_present(*directory);
  // The listen address is a setting too; it is bound once everything else is ready.
  auto listen =
      co_await resolve_listen_address(listen_address_from_env(), allow_private, ctx.blocking);
  if (!listen) co_return std::unexpected(listen.error());
  auto setup = load_server_setup(*directory, allow_private, *waits, ctx.blocking);
  if (!setup) co_return std::unexpected(setup.error());
  setup->http2 = *http2;
  setup->places = *places;
  auto audit_log = setup->audit;
  auto named_agents = setup->agents;
  auto executor = co_await asio::this_coro::executor;
  auto state = server::make_server_state(std::move(*setup), ctx.blocking, executor, ctx.workers);
  if (!state) co_return std::unexpected(state.error());

  log_listen_warning(listen->address);
  auto acceptor = bind_listener(*listen, executor);
  if (!acceptor) co_return std::unexpected(acceptor.error());

  auto banner_directory = sidecar_directory();
  if (!banner_directory) co_return std::unexpected(banner_directory.error());
  // Caught from before the banner on: an operator who stops the proxy as soon as it
  // announces itself gets the same clean exit as later.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  // SIGHUP reopens the decision log (after a log rotator moved it) and reads the agents
  // file again, and never stops serve.
  asio::signal_set reopen_signals(executor, SIGHUP);
  asio::co_spawn(executor, reopen_on_signal(reopen_signals, audit_log, named_agents),
                 asio::detached);
  common::write_stdout(banner(listen->address, *banner_directory / kProxyAuthFileName) +
                       wait_settings_banner(*waits) + http2_mode_banner(*http2));

  co_await server::serve_connections(*acceptor, stop_signals, std::move(*state));
  reopen_signals.cancel();
  if (audit_log) audit_log->flush();
  co_return CommandResult{};
}

}  // namespace tarnvale::cli
