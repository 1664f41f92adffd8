#include "src/server/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/common/semaphore.hpp"
#include "src/netguard/resolver.hpp"
#include "src/server/tls.hpp"
#include "src/server/tunnel.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::ProxyError;
namespace codes = common::codes;

std::expected<std::shared_ptr<const TunnelContext>, ProxyError> make_tunnel_context(
    ServerSetup& setup, asio::thread_pool& blocking, const asio::any_io_executor& executor,
    common::IoWorkers* workers) {
  auto server_tls = make_tunnel_tls_context(setup.http2);
  if (!server_tls)
    return std::unexpected(ProxyError{codes::kFileCreate, "tunnel TLS: " + server_tls.error()});
  auto client_tls = make_upstream_tls_context(trust_sources_from_environment());
  if (!client_tls)
    return std::unexpected(ProxyError{codes::kFileCreate, "upstream TLS: " + client_tls.error()});
  auto context = std::make_shared<TunnelContext>();
  context->server_tls = *server_tls;
  context->upstream = std::make_shared<UpstreamClient>(
      executor, netguard::GuardedResolver(blocking, setup.allow_private), *client_tls);
  context->inject = vault_injector(std::move(setup.vault), blocking);
  context->places = setup.places;
  context->durations = setup.tunnel_durations;
  context->audit = std::move(setup.audit);
  context->agents = std::move(setup.agents);
  context->workers = workers;
  return std::shared_ptr<const TunnelContext>(std::move(context));
}

// accept_loop: takes an admission permit, then accepts, until one of `stop_signals`
// arrives. Each wait races the signal wait in a parallel group whose results are all
// inspected: a signal that arrives together with a permit or a connection is still seen
// (a plain "first of two" would drop the signal with the losing operation).
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::signal_set& stop_signals,
                                  std::shared_ptr<const ServerState> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [permit_order, permit_failure, permit, permit_stop, permit_signal] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, state->admission->acquire(), asio::deferred),
            stop_signals.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!permit_stop || permit_failure || !permit) co_return;
    // Each connection lives on one worker's context (IoWorkers::place), which one thread
    // runs: its stream timers and I/O completions never run at the same time, and run on
    // the thread that polled them. (A strand there would only add a queue and a lock to
    // every handler.)
    // Without workers, the acceptor's context may have several threads: a strand of it.
    asio::any_io_executor connection_strand =
        state->workers ? asio::any_io_executor(state->workers->place())
                       : asio::any_io_executor(asio::make_strand(executor));
    auto [accept_order, accept_error, socket, accept_stop, accept_signal] =
        co_await asio::experimental::make_parallel_group(
            acceptor.async_accept(connection_strand, asio::deferred),
            stop_signals.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!accept_stop) co_return;
    if (accept_error) continue;  // the permit goes back with `permit`
    spawn_connection(std::move(socket), std::move(*permit), state);
  }
}

}  // namespace

std::expected<std::shared_ptr<const ServerState>, ProxyError> make_server_state(
    ServerSetup setup, asio::thread_pool& blocking, const asio::any_io_executor& executor,
    common::IoWorkers* workers) {
  auto tunnel = make_tunnel_context(setup, blocking, executor, workers);
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  auto state = std::make_shared<ServerState>();
  state->expected_credential = std::move(setup.expected_credential);
  state->allow_private = setup.allow_private;
  state->ca = std::move(setup.ca);
  state->tunnel = std::move(*tunnel);
  state->tunnel_slots = common::AsyncSemaphore::create(kTunnelSlots);
  state->admission = common::AsyncSemaphore::create(kAdmissionPermits);
  state->blocking = &blocking;
  state->workers = workers;
  return std::shared_ptr<const ServerState>(std::move(state));
}

asio::awaitable<void> serve_connections(tcp::acceptor& acceptor, asio::signal_set& stop_signals,
                                        std::shared_ptr<const ServerState> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor loop_strand = asio::make_strand(executor);
  co_await asio::co_spawn(loop_strand, accept_loop(acceptor, stop_signals, std::move(state)),
                          asio::use_awaitable);
}

}  // namespace tarnvale::server
