#pragma once
// Connection admission: the life of one client connection from accept to close.
//
//   preamble (10 s) -> credential -> target host check -> tunnel slot (10 s wait) -> admission
//   permit returned
//   -> "CONNECT host:port" line -> network guard -> 200 -> leaf (blocking pool)
//   -> TLS handshake (10 s) -> HTTP/1.1 tunnel
//
// The credential is the seed's or a named agent's (agent_identity.hpp), judged against the
// agents file as it is at that CONNECT; the agent it proves names the tunnel in the decision
// log and decides what its requests may use.
//
// At most `admission` connections are between accept and tunnel admission, at most
// `tunnel_slots` hold tunnels; both semaphores hand out owned permits that return on
// every path, so a refused, failed or dropped connection never leaks one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/secret.hpp"
#include "src/ca/authority.hpp"
#include "src/common/proxy_error.hpp"
#include "src/common/runtime.hpp"
#include "src/common/semaphore.hpp"
#include "src/server/fixed_replies.hpp"
#include "src/server/preamble.hpp"
#include "src/server/tunnel.hpp"

namespace tarnvale::server {

inline constexpr std::size_t kAdmissionPermits = 64;
inline constexpr std::size_t kTunnelSlots = 512;
inline constexpr std::chrono::seconds kTunnelSlotWait{10};

struct AdmissionDurations {
  std::chrono::steady_clock::duration preamble = kPreambleReadTimeout;
  std::chrono::steady_clock::duration slot_wait = kTunnelSlotWait;
  std::chrono::steady_clock::duration reply_write = kFixedReplyWriteTimeout;
};

// ServerState: what every connection of a running proxy shares. Built once at start-up
// and immutable afterwards, except the two semaphores, the CA's leaf cache, the upstream
// pool and the decision log, which synchronise themselves, and the connection counter.
struct ServerState {
  core::SecretBytes expected_credential;  // "Basic " + base64("tarnvale:" + token)
  bool allow_private = false;
  std::shared_ptr<const ca::CertificateAuthority> ca;
  std::shared_ptr<const TunnelContext> tunnel;  // TLS contexts, upstream client, injection
  std::shared_ptr<common::AsyncSemaphore> tunnel_slots;
  std::shared_ptr<common::AsyncSemaphore> admission;
  boost::asio::thread_pool* blocking = nullptr;  // leaf minting
  // The I/O workers connections are spread over; null: the acceptor's context.
  common::IoWorkers* workers = nullptr;
  AdmissionDurations durations;
  // Numbers the accepted connections from 1, for the decision log's ids.
  mutable std::atomic<std::uint64_t> connections{0};
};

// spawn_connection: starts the connection task for `socket` on the socket's executor and
// returns at once. That executor must never run two of its handlers at once (a strand of
// its own, or a context one thread runs): the stream timers of the connection rely on it. The task
// owns the socket, the admission permit the listener took and a share of `state`; a failure is
// printed as one sanitized line "<code>: <detail>".
void spawn_connection(boost::asio::ip::tcp::socket socket, common::Permit admission,
                      std::shared_ptr<const ServerState> state);

// run_connection: the task's body; returns the ProxyError that ended the connection, or
// success (refusals with a fixed reply are successes). Each refusal with a fixed reply
// (407, 400, 503, 403) is one "connect" record in the decision log, when it is on.
boost::asio::awaitable<std::expected<void, common::ProxyError>> run_connection(
    boost::asio::ip::tcp::socket socket, common::Permit admission,
    std::shared_ptr<const ServerState> state);

}  // namespace tarnvale::server
