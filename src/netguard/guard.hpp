#pragma once
// The network guard: keeps an agent from steering the proxy at the machine itself, the
// local network or a cloud metadata endpoint. It acts twice: on a CONNECT whose host is
// an IP literal (guard_connect_target, reply_403) and on every address a host name
// resolves to (GuardedResolver in resolver.hpp). The allow-private switch turns both off.
//
// Whether a text is an IP literal is decided by parse_ip_literal alone. The upstream
// connector must use the same function to choose between connecting to a literal and
// resolving a name, so that no text is a literal for one and a name for the other.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/common/log.hpp"

namespace tarnvale::netguard {

namespace asio = boost::asio;

// The 403 refusal, written raw before any tunnel exists (64 bytes).
inline constexpr std::string_view kReply403 =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
static_assert(kReply403.size() == 64);

// How long writing a fixed refusal may take. The reply is far smaller than any socket
// send buffer, so this only matters for a stream that cannot accept bytes at all.
inline constexpr std::chrono::seconds kReplyWriteTimeout{10};

// parse_ip_literal: `text` as an IP address when it is one in a standard textual form
// only: dotted-quad IPv4 with four decimal parts, or IPv6 without brackets and without a
// zone suffix. Everything else (names, "127.1", single integers, "[::1]", "fe80::1%eth0")
// gives nullopt and is treated as a host name.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// is_blocked: true when the guard refuses `address`: it lies in the block table, directly,
// as an IPv4-mapped IPv6 address, or as the IPv4 address embedded in a 6to4, NAT64 or
// IPv4-compatible IPv6 address. Pure and safe to call from any thread.
bool is_blocked(const asio::ip::address& address);

enum class GuardVerdict { kAllowed, kRefused };

// guard_connect_target: the verdict on a CONNECT host (brackets already removed). With
// `allow_private` everything is allowed. Otherwise a host with a zone suffix ("%") is
// refused, a host that is not an IP literal is allowed (it is filtered when resolved),
// and a literal is refused when is_blocked.
GuardVerdict guard_connect_target(std::string_view host, bool allow_private);

// refusal_log_line: the standard-error line of a 403 refusal for `host` (sanitized),
// without the line feed.
std::string refusal_log_line(std::string_view host);

// write_fixed_reply: writes `bytes` whole to `client` within `limit`; "timed out" or the
// write's error text when it did not. Refusals ignore the outcome (the connection is closed
// right after in every case); a reply the connection goes on from checks it.
template <class AsyncWriteStream>
asio::awaitable<std::expected<void, std::string>> write_fixed_reply(
    AsyncWriteStream& client, std::string_view bytes, std::chrono::steady_clock::duration limit) {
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

// reply_403: logs the refusal line for `host` and writes kReply403 to `client`, ignoring a
// write failure. The caller closes the connection afterwards and ends without error.
// `host` is used before the first suspension only.
template <class AsyncWriteStream>
asio::awaitable<void> reply_403(
    AsyncWriteStream& client, std::string_view host,
    std::chrono::steady_clock::duration write_limit = kReplyWriteTimeout) {
  common::log_line(refusal_log_line(host));
  co_await write_fixed_reply(client, kReply403, write_limit);
}

}  // namespace tarnvale::netguard
