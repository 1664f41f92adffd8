#pragma once
// WebSocket through a tunnel: recognising the opening handshake, the header hygiene it
// needs, and the relay that joins the agent's connection to the upstream one once the
// upstream has switched protocols.
//
// The opening handshake is an HTTP request like any other until its answer: it passes the
// Host check and credential injection, then keeps Upgrade, "Connection: upgrade" and its
// Sec-WebSocket-* headers (every other hop-by-hop header goes as usual) and goes out on an
// upstream connection of its own, never taken from or returned to the pool. After a 101
// the two connections are joined: bytes flow both ways unchanged (frames are neither
// parsed, scanned nor rewritten) until either side closes, an I/O error, or no byte has
// moved in either direction for the idle limit. There is no absolute limit.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "src/audit/record.hpp"
#include "src/server/h1_agent.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {

inline constexpr std::chrono::seconds kWebSocketIdleTimeout{300};

// is_websocket_upgrade: the request head just read is a WebSocket opening handshake: a
// GET without a body (`has_body` false), one Upgrade header whose value is the token
// "websocket" (any case), and "upgrade" among the tokens of its Connection headers.
// Anything else is an ordinary request (an Upgrade to another protocol is then removed as
// hop-by-hop).
bool is_websocket_upgrade(const http::request_header<>& head, bool has_body);

// accepts_websocket: `head` is a 101 whose one Upgrade header is the token "websocket".
bool accepts_websocket(const http::response_header<>& head);

// strip_hop_by_hop_keeping_websocket: strip_hop_by_hop, except that the Upgrade header
// and every Sec-WebSocket-* header survive as they were (even when a Connection token
// names them), and a single "Connection: upgrade" is set.
void strip_hop_by_hop_keeping_websocket(http::fields& fields);

// WebSocketEnd: how a joined WebSocket ended: the bytes relayed each way (agent to
// upstream is "up") and why it ended ("agent closed", "upstream closed", "idle limit",
// or "agent: " / "upstream: " and an I/O error's text, which is outside text), and that
// reason as one of the decision log's fixed words.
struct WebSocketEnd {
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::string reason;  // for the log line: who ended it, or the error's text
  std::string_view ending = audit::websocket_end::kError;  // one of audit::websocket_end
};

// join_websocket: relays between the agent's TLS stream and `upstream` after the 101 has
// been written to the agent. Bytes already read past the two heads (`agent_buffer`, and
// `upstream.buffer`) go first. Ends on the first close, error or idle period of `idle`;
// the other side then gets its close passed on: a close_notify within `close_notify` to
// the upstream (the tunnel closes the agent's side itself). Never fails.
asio::awaitable<WebSocketEnd> join_websocket(TunnelStream& agent, beast::flat_buffer& agent_buffer,
                                             UpstreamConnection& upstream,
                                             std::chrono::steady_clock::duration idle,
                                             std::chrono::steady_clock::duration close_notify);

}  // namespace tarnvale::server
