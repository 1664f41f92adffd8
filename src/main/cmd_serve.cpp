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

// bind_listener: resolves the listen address off the I/O threads (a numeric address
// resolves without a lookup; the port must be numeric) and binds to the first address that
// accepts.
asio::awaitable<Result<tcp::acceptor>> bind_listener(const ListenAddress& address,
                                                     asio::thread_pool& blocking) {
  auto executor = co_await asio::this_coro::executor;
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [address] {
    boost::system::error_code ec;
    asio::io_context scratch;
    tcp::resolver resolver(scratch);
    // The port is a number or nothing: a service name such as "http" must not quietly
    // become port 80.
    auto results = resolver.resolve(address.host, address.port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return std::make_pair(std::move(endpoints), ec);
  };
  auto resolved = co_await common::run_blocking(blocking, std::move(job));
  auto bind_error = [&](const std::string& text) {
    return ProxyError{codes::kListen, "bind " + address.text() + ": " + text};
  };
  if (!resolved) co_return std::unexpected(bind_error(resolved.error().what));
  auto& [endpoints, resolve_error] = *resolved;
  if (resolve_error) co_return std::unexpected(bind_error(resolve_error.message()));
  std::string last_error = "no address to bind";
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last_error = ec.message();
  }
  co_return std::unexpected(bind_error(last_error));
}

}  // namespace

asio::awaitable<CommandResult> serve_command(CommandContext ctx) {
  OPENSSL_init_ssl(0, nullptr);
  // Settings first: a mistyped wait stops serve before it touches a file.
  auto waits = wait_settings_from_env();
  if (!waits) co_return std::unexpected(waits.error());
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  auto conf = config_path();
  if (!conf) co_return std::unexpected(conf.error());
  if (auto ok = check_config_for_read(*conf); !ok) co_return std::unexpected(ok.error());
  auto config = core::load_config(*conf);
  if (!config)
    co_return std::unexpected(ProxyError{codes::kConfigInvalid, core::display(config.error())});

  auto ca = ca::load_or_create_ca(*directory);
  if (!ca) co_return std::unexpected(ca.error());
  auto token = load_or_create_proxy_token(*directory);
  if (!token) co_return std::unexpected(token.error());
  auto credential = server::expected_proxy_credential(core::as_bytes(*token));
  core::wipe({reinterpret_cast<std::uint8_t*>(token->data()), token->size()});

  auto gate = vault::GateClient::create(*config, vault::gate_public_key_setting(), ctx.blocking);
  if (!gate) co_return std::unexpected(gate.error());
  bool allow_private = allow_private_present(*directory);
  auto audit_log = open_audit_log(*directory);
  if (!audit_log) co_return std::unexpected(audit_log.error());
  server::ServerSetup setup;
  setup.audit = *audit_log;
  setup.expected_credential = std::move(credential);
  setup.allow_private = allow_private;
  setup.ca = std::move(*ca);
  setup.vault = std::make_shared<vault::GateLookup>(*gate);
  setup.tunnel_durations.forward.response_head = waits->response_head;
  setup.tunnel_durations.forward.body.idle = waits->body_idle;
  setup.tunnel_durations.websocket_idle = waits->websocket_idle;
  auto executor = co_await asio::this_coro::executor;
  auto state = server::make_server_state(std::move(setup), ctx.blocking, executor);
  if (!state) co_return std::unexpected(state.error());

  ListenAddress listen = listen_address_from_env();
  if (auto ok = check_listen_policy(listen, allow_private); !ok)
    co_return std::unexpected(ok.error());
  auto acceptor = co_await bind_listener(listen, ctx.blocking);
  if (!acceptor) co_return std::unexpected(acceptor.error());

  auto banner_directory = sidecar_directory();
  if (!banner_directory) co_return std::unexpected(banner_directory.error());
  // Caught from before the banner on: an operator who stops the proxy as soon as it
  // announces itself gets the same clean exit as later.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  // SIGHUP reopens the decision log (after a log rotator moved it), and never stops serve.
  asio::signal_set reopen_signals(executor, SIGHUP);
  asio::co_spawn(executor, reopen_on_signal(reopen_signals, *audit_log), asio::detached);
  common::write_stdout(banner(listen, *banner_directory / kProxyAuthFileName) +
                       wait_settings_banner(*waits));

  co_await server::serve_connections(*acceptor, stop_signals, std::move(*state));
  reopen_signals.cancel();
  if (*audit_log) (*audit_log)->flush();
  co_return CommandResult{};
}

}  // namespace tarnvale::cli
