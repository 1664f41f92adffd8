#pragma once
// The HTTPS client of the load generator. A Route is built once per run: the resolved
// address to connect to (the proxy's, or the URL host's when going direct), the CONNECT
// head, the request head and the TLS trust. A Connection is one TLS stream to the URL's
// host, inside a CONNECT tunnel when a proxy is used; it carries keep-alive requests one
// after another. Every operation runs before the deadline it is given; a missed deadline
// closes the socket and is reported as a failure.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/stats.hpp"

namespace tarnvale::loadgen {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The largest response body read; the rest of a larger one fails the request.
inline constexpr std::uint64_t kResponseBodyLimit = 64 * 1024 * 1024;

struct Route {
  TargetUrl url;
  std::vector<asio::ip::tcp::endpoint> endpoints;  // where the TCP connection goes
  std::string connect_head;                        // empty: straight to the URL's host
  std::string request_head;                        // the GET sent for every request
  std::shared_ptr<asio::ssl::context> tls;         // verifies the URL host's certificate
};

// make_route: resolves the proxy's or the URL host's address (blocking; once per run),
// loads the trust (--ca, else the system store) and writes both request heads. Fails
// with a message for an address that does not resolve or an unreadable CA file.
std::expected<Route, std::string> make_route(const Options& options);

// Connection: a TLS stream to the URL's host and the bytes read ahead on it.
struct Connection {
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

// open_connection: TCP connection, the CONNECT exchange when proxied (a 2xx reply with
// nothing after its head), then the TLS handshake with the URL's host name (or IP
// address) verified. The stream runs on the calling coroutine's executor.
asio::awaitable<std::expected<Connection, std::string>> open_connection(const Route& route,
                                                                        Clock::time_point deadline);

// open_tunnel_only: TCP connection to the proxy and the CONNECT exchange (a 2xx reply),
// without TLS after it; the caller closes the returned stream.
asio::awaitable<std::expected<beast::tcp_stream, std::string>> open_tunnel_only(
    const Route& route, Clock::time_point deadline);

// send_request: writes the request head and reads the whole response. Yields whether the
// connection may carry another request; a status outside 2xx fails with "HTTP <status>".
asio::awaitable<std::expected<bool, std::string>> send_request(Connection& connection,
                                                               const Route& route,
                                                               Clock::time_point deadline);

// peer_has_closed: the peer closed the connection or sent something unasked (either
// would end an idle connection). Only for a connection with no operation pending.
bool peer_has_closed(Connection& connection);

}  // namespace tarnvale::loadgen
