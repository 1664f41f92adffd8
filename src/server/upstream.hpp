#pragma once
// UpstreamClient: the proxy's one HTTPS client towards destinations, shared by every
// tunnel. It resolves names through the guarded resolver (an IP literal, as decided by
// the guard's own literal parser, is connected to directly), races the two address
// families the usual way (the second starts 300 ms after the first), verifies the
// server certificate for the destination host, and pools idle connections per destination
// so that later requests from any tunnel skip the handshake.
//
// Pool: a connection goes back only after a response that was read whole and leaves the
// connection open and clean (see reusable in forward.hpp). It is handed out again
// most-recently-used first, after a non-blocking check that the peer has not closed it or
// sent anything unasked. Connections idle for the pool limit are closed by a sweeper that
// runs while the pool holds any. Connections that chose HTTP/2 live in the client's
// H2Pool instead (h2_upstream.hpp) and never join this one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include "src/server/tls_stream.hpp"
#include <boost/beast/core/flat_buffer.hpp>
#include "src/server/timed_stream.hpp"

#include "src/netguard/resolver.hpp"

namespace tarnvale::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::chrono::seconds kUpstreamConnectTimeout{15};
inline constexpr std::chrono::milliseconds kFamilyFallbackDelay{300};
inline constexpr std::chrono::seconds kPoolIdleTimeout{90};
// The largest message head either side may send: 8192 + 100 x 4096 bytes.
inline constexpr std::size_t kHeadLimit = 417'792;

struct UpstreamSettings {
  // Shared evenly by the connection attempts to the addresses of one family.
  std::chrono::steady_clock::duration connect_timeout = kUpstreamConnectTimeout;
  std::chrono::steady_clock::duration family_delay = kFamilyFallbackDelay;
  std::chrono::steady_clock::duration pool_idle = kPoolIdleTimeout;
};

using UpstreamStream = TlsStream<TimedStream>;

// UpstreamConnection: one verified TLS connection and the buffer its responses are read
// through. Owned by one exchange at a time, or by the pool.
struct UpstreamConnection {
  UpstreamConnection(UpstreamStream stream, std::string pool_key)
      : stream(std::move(stream)), buffer(kHeadLimit), pool_key(std::move(pool_key)) {}

  TimedStream& tcp() noexcept { return stream.next_layer(); }

  UpstreamStream stream;
  beast::flat_buffer buffer;
  std::string pool_key;  // empty for a connection that never joins the pool
  std::string peer;      // the address connected to ("address:port"), for the record
  // True once the connection has served an exchange and come back from the pool.
  bool reused = false;
  // The destination chose "h2" from an ALPN offer: the connection speaks HTTP/2 only.
  bool h2 = false;
};

// ConnectFailure: why no connection was made. `text` is outside text (resolver, socket and
// TLS messages) and must be sanitized before it is logged; `deadline_passed` tells that the
// caller's deadline ran out rather than the destination failing.
struct ConnectFailure {
  std::string text;
  bool deadline_passed = false;
};

// UpstreamConnector: the connect path every upstream connection takes (guarded resolution,
// the family race, TLS verified for the host), as a value that a task may own after the
// exchange that started it has gone.
struct UpstreamConnector {
  netguard::GuardedResolver resolver;
  std::shared_ptr<asio::ssl::context> tls;
  UpstreamSettings settings;

  // connect: a new verified connection to `host` (a name or an IP literal without
  // brackets) and `port`, made before `deadline`, carrying `key` as its pool key. With
  // `offer_h2`, ALPN offers "h2" and "http/1.1" and the connection tells which the
  // destination chose; without, no ALPN is offered. The connection's I/O objects take the
  // calling coroutine's executor.
  asio::awaitable<std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure>> connect(
      std::string host, std::uint16_t port, std::string key,
      std::chrono::steady_clock::time_point deadline, bool offer_h2) const;
};

class H2Pool;

class UpstreamClient {
 public:
  // UpstreamClient: `executor` runs the pool's sweeper; `tls` is the client context of
  // make_upstream_tls_context.
  UpstreamClient(asio::any_io_executor executor, netguard::GuardedResolver resolver,
                 std::shared_ptr<asio::ssl::context> tls, UpstreamSettings settings = {});
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // pool_key: the pool key of a destination: "https://", the host in lower case (IPv6 in
  // brackets) and ":" and the port.
  static std::string pool_key(std::string_view host, std::uint16_t port);

  // connect: an idle pooled connection for `host` (a name or an IP literal without
  // brackets) and `port`, else a new verified one, made before `deadline`.
  asio::awaitable<std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure>> connect(
      std::string_view host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

  // connect_unpooled: a new verified connection for `host` and `port`, made before
  // `deadline`, for an exchange that never shares its connection: release drops it.
  asio::awaitable<std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure>>
  connect_unpooled(std::string_view host, std::uint16_t port,
                   std::chrono::steady_clock::time_point deadline);

  // release: gives back a connection whose last response was read whole and which may
  // carry another request; anything else must simply be dropped.
  void release(std::unique_ptr<UpstreamConnection> connection);

  // idle_connections: how many connections the pool holds now.
  std::size_t idle_connections() const;

  // connector: the connect path, for connections the client makes on behalf of its pools.
  const UpstreamConnector& connector() const noexcept { return connector_; }
  // h2: the pool of HTTP/2 connections, one or more per destination.
  H2Pool& h2() noexcept { return *h2_; }

 private:
  struct Pool;

  UpstreamConnector connector_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<H2Pool> h2_;
};

}  // namespace tarnvale::server
