#pragma once
// The fixed replies a connection gets before any tunnel exists, written raw on the
// client socket, and the one limit on writing each of them. Every reply is far smaller
// than a socket send buffer, so the limit only matters for a client that accepts no bytes.
//
//   200  the tunnel is open (the TLS handshake follows)
//   400  the CONNECT host is neither a host name nor an IP literal
//   403  the network guard refused an IP literal
//   407  the proxy credential is missing or wrong
//   503  no tunnel slot came free in time

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/common/log.hpp"

namespace tarnvale::server {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kFixedReplyWriteTimeout{10};

inline constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
static_assert(kReply200.size() == 39);
inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
static_assert(kReply400.size() == 66);
inline constexpr std::string_view kReply403 =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
static_assert(kReply403.size() == 64);
inline constexpr std::string_view kReply407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"tarnvale\"\r\n"
    "Content-Length: 0\r\n\r\n";
static_assert(kReply407.size() == 109);
inline constexpr std::string_view kReply503 =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
static_assert(kReply503.size() == 74);

// The standard-error line of a 407 (the dash is U+2014).
inline constexpr std::string_view kRefusal407Line =
    "proxy: 407 \xe2\x80\x94 CONNECT rejected, bad or missing Proxy-Authorization";

// refusal_403_line: the standard-error line of a 403 for `host` (sanitized), without the
// line feed.
std::string refusal_403_line(std::string_view host);

// write_fixed_reply: writes `bytes` whole to `client` within `limit`; "timed out" or the
// write's error text when it did not. Refusals ignore the outcome (the connection is closed
// right after in every case); a reply the connection goes on from checks it.
template <class AsyncWriteStream>
asio::awaitable<std::expected<void, std::string>> write_fixed_reply(
    AsyncWriteStream& client, std::string_view bytes,
    std::chrono::steady_clock::duration limit = kFixedReplyWriteTimeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (
      asio::async_write(client, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(std::string("timed out"));
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// reply_407: logs kRefusal407Line and writes kReply407 to `client`, ignoring a write
// failure. The caller then closes the connection and ends without error.
template <class AsyncWriteStream>
asio::awaitable<void> reply_407(
    AsyncWriteStream& client,
    std::chrono::steady_clock::duration write_limit = kFixedReplyWriteTimeout) {
  common::log_line(kRefusal407Line);
  co_await write_fixed_reply(client, kReply407, write_limit);
}

// reply_403: logs the refusal line for `host` and writes kReply403 to `client`, ignoring a
// write failure. The caller closes the connection afterwards and ends without error.
// `host` is used before the first suspension only.
template <class AsyncWriteStream>
asio::awaitable<void> reply_403(
    AsyncWriteStream& client, std::string_view host,
    std::chrono::steady_clock::duration write_limit = kFixedReplyWriteTimeout) {
  common::log_line(refusal_403_line(host));
  co_await write_fixed_reply(client, kReply403, write_limit);
}

}  // namespace tarnvale::server
