#pragma once
// serve_tunnel: the intercepted tunnel. After the CONNECT reply the agent starts TLS
// believing it talks to the target host; the tunnel terminates that TLS with a leaf of
// the local CA, serves HTTP/1.1 on the decrypted stream (h1_session.cpp), or HTTP/2 when
// ALPN chose h2 (h2_session.hpp), and turns each request into one exchange
// (serve_exchange: Host check, forward and match URLs, credential injection,
// forward_upstream, the cleaned response). Over HTTP/1.1 requests are served one after
// another, over HTTP/2 the streams' at the same time; each gets a response.
//
// Limits inside a tunnel: a request head must arrive within the header timeout (also the
// keep-alive idle limit between requests) and may hold at most kHeadLimit bytes and
// kMaxHeaderLines header lines (431 and the connection closes). A head whose body length
// is ambiguous gets 400 and the connection closes; so does any head the parser refuses.
// Over HTTP/1.1, the HTTP/2 connection preface ends the connection without a response.
//
// A WebSocket opening handshake that the upstream accepts turns the tunnel into a relay
// of bytes between the agent and that upstream connection (join_websocket) for the rest
// of its life; one line is logged when it opens and one when it ends. A handshake that
// does not succeed gets its answer (the upstream's, or the proxy's 502 for a 101 that
// does not accept it), and the tunnel closes after it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"
#include "src/agents/agent.hpp"
#include "src/agents/registry.hpp"
#include "src/audit/record.hpp"
#include "src/audit/writer.hpp"
#include "src/ca/certified_key.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/inject.hpp"
#include "src/inject/injection.hpp"
#include "src/server/forward.hpp"
#include "src/server/upstream.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::vault {
class VaultLookup;
}  // namespace tarnvale::vault

namespace tarnvale::common {
class IoWorkers;
}  // namespace tarnvale::common

namespace tarnvale::server {

inline constexpr std::chrono::seconds kMitmHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHeaderReadTimeout{30};
// How long the tunnel waits to hand its close_notify to a departing agent.
inline constexpr std::chrono::seconds kCloseNotifyTimeout{5};

// Injector: the credential-injection step: rewrites the head (and `body`, the request body
// held whole, when there is one) for `target_host`, looking in `places`, given the match
// URL, using only the entries `policy` allows (every entry when it is null), and tells what
// it injected where and the values written; fails with the ProxyError the agent is
// answered with.
using Injector = std::function<asio::awaitable<std::expected<inject::Injected, common::ProxyError>>(
    http::request_header<>& head, core::SecretText* body, inject::InjectPlaces places,
    std::string_view target_host, std::string_view match_url, const inject::UsePolicy* policy)>;

// vault_injector: inject::inject_credentials over `vault`, the program's injection step,
// run on `blocking`.
Injector vault_injector(std::shared_ptr<const vault::VaultLookup> vault,
                        asio::thread_pool& blocking);

struct TunnelDurations {
  std::chrono::steady_clock::duration handshake = kMitmHandshakeTimeout;
  std::chrono::steady_clock::duration header_read = kHeaderReadTimeout;
  std::chrono::steady_clock::duration close_notify = kCloseNotifyTimeout;
  std::chrono::steady_clock::duration websocket_idle = kWebSocketIdleTimeout;
  ForwardSettings forward;
};

// TunnelContext: what every tunnel shares, immutable while the proxy runs (the upstream
// client's pool synchronises itself).
struct TunnelContext {
  std::shared_ptr<asio::ssl::context> server_tls;  // make_tunnel_tls_context
  std::shared_ptr<UpstreamClient> upstream;
  Injector inject;
  // Where references are looked for (TARNVALE_PROXY_INJECT).
  inject::InjectPlaces places = inject::InjectPlaces::kAll;
  TunnelDurations durations;
  // The decision log, shared with admission; null when it is off.
  std::shared_ptr<audit::AuditLog> audit;
  // The named agents, as the agents file says; null: the seed's agent only.
  std::shared_ptr<agents::AgentRegistry> agents;
  // The I/O workers connections live on (large bodies may be relayed on another of them);
  // null when the connections share one context.
  common::IoWorkers* workers = nullptr;
};

// TunnelTarget: the CONNECT target of one tunnel and its authority (tunnel_authority),
// with what the decision log names the tunnel by: its connection's number, the agent's
// address and the agent its credential proved (whose policy its requests follow).
struct TunnelTarget {
  std::string host;
  std::uint16_t port;
  std::string authority;
  std::uint64_t connection = 0;
  std::string client;
  std::string agent = std::string(agents::kSeedAgentName);
};
TunnelTarget make_tunnel_target(std::string host, std::uint16_t port);

// serve_tunnel: runs the TLS handshake on `socket` (reading `early_bytes` first) with
// `leaf` within the handshake limit, then serves requests until the agent leaves, the
// header timeout passes between requests, or a protocol error. Fails with TR-5071 and
// "MITM handshake timed out", "MITM handshake: " + error, or "serve tunnel: " + error.
asio::awaitable<std::expected<void, common::ProxyError>> serve_tunnel(
    asio::ip::tcp::socket socket, core::Bytes early_bytes, TunnelTarget target,
    std::shared_ptr<const ca::CertifiedKey> leaf, std::shared_ptr<const TunnelContext> context);

}  // namespace tarnvale::server
