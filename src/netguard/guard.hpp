#pragma once
// The network guard: keeps an agent from steering the proxy at the machine itself, the
// local network or a cloud metadata endpoint. It acts twice: on a CONNECT whose host is
// an IP literal (guard_connect_target, whose refusal the server answers with 403) and on
// every address a host name resolves to (GuardedResolver in resolver.hpp). The
// allow-private switch turns both off. The guard gives verdicts and resolves names; it
// writes nothing to a client.
//
// Whether a text is an IP literal is decided by parse_ip_literal alone. The upstream
// connector must use the same function to choose between connecting to a literal and
// resolving a name, so that no text is a literal for one and a name for the other.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnvale::netguard {

namespace asio = boost::asio;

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

}  // namespace tarnvale::netguard
