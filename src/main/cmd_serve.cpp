// `serve`: loads everything a connection needs, binds the listener, prints the banner and
// accepts connections until Ctrl-C or SIGTERM.

#include <csignal>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/config.hpp"
#include "src/ca/authority.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/semaphore.hpp"
#include "src/main/commands.hpp"
#include "src/main/serve_setup.hpp"
#include "src/main/sidecar.hpp"
#include "src/netguard/resolver.hpp"
#include "src/server/admission.hpp"
#include "src/server/preamble.hpp"
#include "src/server/tls.hpp"
#include "src/server/tunnel.hpp"
#include "src/server/upstream.hpp"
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
    return ProxyError{codes::kTR5010, "bind " + address.text() + ": " + text};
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

// accept_loop: takes an admission permit, then accepts, until one of `stop_signals`
// arrives. Each wait races the signal wait in a parallel group whose results are all
// inspected: a signal that arrives together with a permit or a connection is still seen
// (a plain "first of two" would drop the signal with the losing operation).
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::signal_set& stop_signals,
                                  std::shared_ptr<const server::ServerState> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [permit_order, permit_failure, permit, permit_stop, permit_signal] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, state->admission->acquire(), asio::deferred),
            stop_signals.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!permit_stop || permit_failure || !permit) co_return;
    // Each connection lives on its own strand: its stream timers and I/O completions then
    // never run at the same time on two I/O threads.
    asio::any_io_executor connection_strand = asio::make_strand(executor);
    auto [accept_order, accept_error, socket, accept_stop, accept_signal] =
        co_await asio::experimental::make_parallel_group(
            acceptor.async_accept(connection_strand, asio::deferred),
            stop_signals.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!accept_stop) co_return;
    if (accept_error) continue;  // the permit goes back with `permit`
    server::spawn_connection(std::move(socket), std::move(*permit), state);
  }
}

Result<std::shared_ptr<const server::TunnelContext>> build_tunnel_context(
    std::shared_ptr<const vault::VaultLookup> vault, bool allow_private,
    asio::thread_pool& blocking, const asio::any_io_executor& executor) {
  auto server_tls = server::make_tunnel_tls_context();
  if (!server_tls)
    return std::unexpected(ProxyError{codes::kTR5007, "tunnel TLS: " + server_tls.error()});
  auto client_tls = server::make_upstream_tls_context(server::trust_sources_from_environment());
  if (!client_tls)
    return std::unexpected(ProxyError{codes::kTR5007, "upstream TLS: " + client_tls.error()});
  auto upstream = std::make_shared<server::UpstreamClient>(
      executor, netguard::GuardedResolver(blocking, allow_private), *client_tls);
  auto context = std::make_shared<server::TunnelContext>();
  context->server_tls = *server_tls;
  context->upstream = std::move(upstream);
  context->inject = server::vault_injector(std::move(vault));
  return std::shared_ptr<const server::TunnelContext>(std::move(context));
}

}  // namespace

asio::awaitable<CommandResult> serve_command(CommandContext ctx) {
  OPENSSL_init_ssl(0, nullptr);
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  auto conf = config_path();
  if (!conf) co_return std::unexpected(conf.error());
  if (auto ok = check_config_for_read(*conf); !ok) co_return std::unexpected(ok.error());
  auto config = core::load_config(*conf);
  if (!config) co_return std::unexpected(ProxyError{codes::kTR5002, core::display(config.error())});

  auto ca = ca::load_or_create_ca(*directory);
  if (!ca) co_return std::unexpected(ca.error());
  auto token = load_or_create_proxy_token(*directory);
  if (!token) co_return std::unexpected(token.error());
  auto credential = server::expected_proxy_credential(core::as_bytes(*token));
  core::wipe({reinterpret_cast<std::uint8_t*>(token->data()), token->size()});

  auto gate = vault::GateClient::create(*config, vault::gate_public_key_setting(), ctx.blocking);
  if (!gate) co_return std::unexpected(gate.error());
  bool allow_private = allow_private_present(*directory);
  auto executor = co_await asio::this_coro::executor;
  auto tunnel = build_tunnel_context(std::make_shared<vault::GateLookup>(*gate), allow_private,
                                     ctx.blocking, executor);
  if (!tunnel) co_return std::unexpected(tunnel.error());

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
  common::write_stdout(banner(listen, *banner_directory / kProxyAuthFileName));

  auto state = std::make_shared<server::ServerState>();
  state->expected_credential = std::move(credential);
  state->allow_private = allow_private;
  state->ca = std::move(*ca);
  state->tunnel = std::move(*tunnel);
  state->tunnel_slots = common::AsyncSemaphore::create(server::kTunnelSlots);
  state->admission = common::AsyncSemaphore::create(server::kAdmissionPermits);
  state->blocking = &ctx.blocking;
  // The loop runs on a strand: a parallel group's launch and its completion must never run
  // on two I/O threads at once (the completion ends the loop and destroys what the launch
  // may still be cancelling).
  asio::any_io_executor loop_strand = asio::make_strand(executor);
  co_await asio::co_spawn(loop_strand, accept_loop(*acceptor, stop_signals, std::move(state)),
                          asio::use_awaitable);
  co_return CommandResult{};
}

}  // namespace tarnvale::cli
