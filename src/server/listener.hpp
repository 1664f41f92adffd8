#pragma once
// The listener: the server's shared state assembled from what start-up loaded, and the
// accept loop that hands every connection to admission.
//
// The loop takes an admission permit before each accept, so at most that many connections
// are between accept and tunnel admission and the rest wait in the kernel's backlog; each
// accepted connection gets a strand of its own. A stop signal ends the loop wherever it
// waits; connections already running end with the process.

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/secret.hpp"
#include "src/ca/authority.hpp"
#include "src/common/proxy_error.hpp"
#include "src/server/admission.hpp"
#include "src/server/tls.hpp"
#include "src/server/tunnel.hpp"

namespace tarnvale::vault {
class VaultLookup;
}  // namespace tarnvale::vault

namespace tarnvale::server {

// ServerSetup: what start-up has loaded for the server.
struct ServerSetup {
  core::SecretBytes expected_credential;  // expected_proxy_credential of the token
  bool allow_private = false;             // the proxy-allow-private opt-in
  std::shared_ptr<const ca::CertificateAuthority> ca;
  std::shared_ptr<const vault::VaultLookup> vault;
  TunnelDurations tunnel_durations;        // the operator's waits, else the built-in limits
  std::shared_ptr<audit::AuditLog> audit;  // the decision log; null when it is off
  Http2Mode http2 = Http2Mode::kAuto;      // when tunnels speak HTTP/2 (ALPN)
  inject::InjectPlaces places = inject::InjectPlaces::kAll;  // TARNVALE_PROXY_INJECT
  std::shared_ptr<agents::AgentRegistry> agents;  // the named agents; null: the seed only
};

// make_server_state: the shared state of a running proxy: the agent-facing and upstream
// TLS contexts (trust from SSL_CERT_FILE/SSL_CERT_DIR or the system store), the upstream
// client with the guarded resolver on `blocking` and its pool sweeper on `executor`,
// injection over the vault, and the admission and tunnel-slot semaphores; connections are
// spread over `workers` (all on the acceptor's context when null). TR-5007 when a TLS
// context cannot be built.
std::expected<std::shared_ptr<const ServerState>, common::ProxyError> make_server_state(
    ServerSetup setup, boost::asio::thread_pool& blocking,
    const boost::asio::any_io_executor& executor, common::IoWorkers* workers = nullptr);

// serve_connections: accepts on `acceptor` until one of `stop_signals` arrives, each
// accept after an admission permit of `state`, each connection on its own strand and
// handed to spawn_connection. Runs the loop on a strand of its own: a parallel group's
// launch and its completion must never run on two I/O threads at once (the completion
// ends the loop and destroys what the launch may still be cancelling).
boost::asio::awaitable<void> serve_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                               boost::asio::signal_set& stop_signals,
                                               std::shared_ptr<const ServerState> state);

}  // namespace tarnvale::server
