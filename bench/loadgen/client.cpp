/*
 * Opens TCP and TLS streams to the URL's host, through a CONNECT tunnel when a proxy is set, and
 * runs HTTP requests on them. The blocking work is done once in make_route, and the coroutines
 * then only read the Route it yields. open_connection chains TCP, the optional CONNECT and the TLS
 * handshake; send_request can then run repeatedly on the resulting Connection, one call at a time.
 * Every step takes an absolute deadline, and failures come back as text that names the step.
 */
#include "bench/loadgen/client.hpp"

#include <poll.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::loadgen {
namespace {

namespace http = beast::http;
using asio::ip::tcp;
// Completions arrive as a tuple that starts with the error code, so a refused connection or a
// missed deadline is an ordinary return value here and not an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string failure(std::string_view step, const boost::system::error_code& ec) {
  return core::concat(step, ": ", ec.message());
}

std::expected<std::vector<tcp::endpoint>, std::string> resolve(const std::string& host,
                                                               std::uint16_t port) {
  // The resolver needs an io_context to be constructed, but a synchronous resolve does not need
  // anyone to run it. numeric_service keeps the port from being looked up as a service name.
  asio::io_context scratch;
  tcp::resolver resolver(scratch);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(core::concat("resolve ", host, ": ", ec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls(
    const std::optional<std::string>& ca_file) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // Without verify_peer a client handshake goes through even when the certificate does not verify.
  // A failure here skips loading the trust, so ec still holds the first error when it is tested
  // below.
  tls->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file) {
      tls->load_verify_file(*ca_file, ec);
    } else {
      tls->set_default_verify_paths(ec);
    }
  }
  if (ec)
    return std::unexpected(
        core::concat("TLS trust ", ca_file.value_or("(system)"), ": ", ec.message()));
  return tls;
}

std::string connect_head(const TargetUrl& url, const std::optional<std::string>& proxy_user) {
  std::string authority = url.authority();
  std::string head = core::concat("CONNECT ", authority, " HTTP/1.1\r\nHost: ", authority, "\r\n");
  // The credential is encoded whole, so it must already contain the colon between user and
  // password: user:pass becomes dXNlcjpwYXNz.
  if (proxy_user) {
    head += core::concat("Proxy-Authorization: Basic ",
                         core::base64_encode(core::as_bytes(*proxy_user)), "\r\n");
  }
  return head + "\r\n";
}

std::string request_head(const TargetUrl& url, const std::vector<std::string>& header_lines) {
  std::string head = core::concat("GET ", url.target, " HTTP/1.1\r\nHost: ", url.host_header(),
                                  "\r\nUser-Agent: tarnvale-loadgen\r\n");
  for (const auto& line : header_lines) head += core::concat(line, "\r\n");
  return head + "\r\n";
}

// tcp_connect: a connection to the first of `endpoints` that accepts, Nagle off (every
// request head is one small write that must not wait for an acknowledgement).
asio::awaitable<std::expected<beast::tcp_stream, std::string>> tcp_connect(
    const Route& route, Clock::time_point deadline) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  auto [ec, endpoint] = co_await stream.async_connect(route.endpoints, kUseTuple);
  if (ec) co_return std::unexpected(failure("connect", ec));
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::move(stream);
}

// tunnel_through_proxy: sends the CONNECT head and reads the reply head. The TLS that
// follows must start from a clean stream, so bytes after the head are a failure.
asio::awaitable<std::expected<void, std::string>> tunnel_through_proxy(beast::tcp_stream& stream,
                                                                       const Route& route,
                                                                       Clock::time_point deadline) {
  stream.expires_at(deadline);
  auto [write_ec, written] =
      co_await asio::async_write(stream, asio::buffer(route.connect_head), kUseTuple);
  if (write_ec) co_return std::unexpected(failure("CONNECT write", write_ec));
  // This buffer dies with the coroutine, so bytes read past the head could not reach the TLS
  // stream; the size test at the end turns them into a failure.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> reply;
  reply.skip(true);  // a 2xx reply to CONNECT has no body, whatever its headers say
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, reply, kUseTuple);
  if (read_ec) co_return std::unexpected(failure("CONNECT reply", read_ec));
  unsigned status = reply.get().result_int();
  if (status / 100 != 2) {
    co_return std::unexpected(
        core::concat("CONNECT refused: ", status, ' ', std::string_view(reply.get().reason())));
  }
  if (buffer.size() != 0) co_return std::unexpected(std::string("bytes after the CONNECT reply"));
  co_return std::expected<void, std::string>{};
}

// expect_host: the name sent as SNI and checked against the certificate; an IP address is
// checked against the certificate's IP addresses and sent as no SNI (none may be an IP).
bool expect_host(SSL* ssl, const TargetUrl& url) {
  // Both branches store the expected name in the SSL object, where the handshake's certificate
  // check reads it, so this has to run before the handshake.
  if (url.host_is_ip)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
         SSL_set1_host(ssl, url.host.c_str()) == 1;
}

}  // namespace

std::expected<Route, std::string> make_route(const Options& options) {
  Route route;
  route.url = options.url;
  // With a proxy only the proxy's address is resolved here; the URL's host travels in the CONNECT
  // head and need not resolve on this machine.
  auto endpoints = options.proxy ? resolve(options.proxy->host, options.proxy->port)
                                 : resolve(options.url.host, options.url.port);
  if (!endpoints) return std::unexpected(endpoints.error());
  route.endpoints = std::move(*endpoints);
  if (options.proxy) route.connect_head = connect_head(options.url, options.proxy_user);
  route.request_head = request_head(options.url, options.header_lines);
  auto tls = make_tls(options.ca_file);
  if (!tls) return std::unexpected(tls.error());
  route.tls = std::move(*tls);
  return route;
}

// All steps work against the same deadline: with 10 seconds allowed, 2 spent on TCP and 1 on
// CONNECT leave 7 for the handshake. The route is held by reference and must outlive the
// coroutine.
asio::awaitable<std::expected<Connection, std::string>> open_connection(
    const Route& route, Clock::time_point deadline) {
  auto stream = co_await tcp_connect(route, deadline);
  if (!stream) co_return std::unexpected(stream.error());
  if (!route.connect_head.empty()) {
    auto tunnel = co_await tunnel_through_proxy(*stream, route, deadline);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }
  Connection connection{beast::ssl_stream<beast::tcp_stream>(std::move(*stream), *route.tls), {}};
  if (!expect_host(connection.stream.native_handle(), route.url)) {
    co_return std::unexpected(core::concat("TLS setup: unusable host name ", route.url.host));
  }
  beast::get_lowest_layer(connection.stream).expires_at(deadline);
  auto [ec] = co_await connection.stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (ec) co_return std::unexpected(failure("TLS handshake", ec));
  co_return std::move(connection);
}

// connect_head is sent without a test for an empty one, so the route must have been made with a
// proxy.
asio::awaitable<std::expected<beast::tcp_stream, std::string>> open_tunnel_only(
    const Route& route, Clock::time_point deadline) {
  auto stream = co_await tcp_connect(route, deadline);
  if (!stream) co_return std::unexpected(stream.error());
  auto tunnel = co_await tunnel_through_proxy(*stream, route, deadline);
  if (!tunnel) co_return std::unexpected(tunnel.error());
  co_return std::move(*stream);
}

asio::awaitable<std::expected<bool, std::string>> send_request(Connection& connection,
                                                               const Route& route,
                                                               Clock::time_point deadline) {
  beast::get_lowest_layer(connection.stream).expires_at(deadline);
  auto [write_ec, written] =
      co_await asio::async_write(connection.stream, asio::buffer(route.request_head), kUseTuple);
  if (write_ec) co_return std::unexpected(failure("request write", write_ec));
  // The parser is new for each response, but connection.buffer stays with the connection: a read
  // may take in bytes beyond this response, and they must not be lost.
  http::response_parser<http::string_body> response;
  response.body_limit(kResponseBodyLimit);
  auto [read_ec, read] =
      co_await http::async_read(connection.stream, connection.buffer, response, kUseTuple);
  if (read_ec) co_return std::unexpected(failure("response", read_ec));
  unsigned status = response.get().result_int();
  if (status / 100 != 2) co_return std::unexpected(core::concat("HTTP ", status));
  co_return response.get().keep_alive();
}

bool peer_has_closed(Connection& connection) {
  // send_request reads its response to the end, so bytes left over here belong to no request.
  if (connection.buffer.size() != 0) return true;
  pollfd probe{beast::get_lowest_layer(connection.stream).socket().native_handle(),
               POLLIN | POLLRDHUP, 0};
  // A timeout of 0 makes poll return at once: 0 means nothing has happened, 1 means data, end of
  // stream or a socket error, and a failed poll, -1, counts as closed too. The probe sees the raw
  // socket below TLS, so an encrypted record without application data also counts.
  return ::poll(&probe, 1, 0) != 0;
}

}  // namespace tarnvale::loadgen
