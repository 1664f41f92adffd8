#pragma once
// The two narrow interfaces an agent's session gives each exchange: AgentBody, the
// request body as it arrives (and the agent's presence while the response is awaited), and
// AgentReply, where the answer goes (the response head with its framing, the body, or a
// reply of the proxy's own). The exchange never sees the agent's stream, its parser or its
// framing; an HTTP/1.1 connection implements them for its one request at a time
// (h1_agent.hpp), and a multiplexed session would implement them per stream.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/common/proxy_error.hpp"
#include "src/server/body_relay.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/held_budget.hpp"

namespace tarnvale::server {

class TimedStream;

// tunnel_error: the error that ends an agent's connection ("serve tunnel: " and `text`).
common::ProxyError tunnel_error(std::string_view text);

// BodyFraming: how the agent delimited a request body: chunks, or a length (neither: no
// body).
struct BodyFraming {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// AgentBody: the body of the request being served, read as it arrives.
class AgentBody : public BodySource {
 public:
  // framing: how the body is delimited, as the agent's framing said.
  virtual BodyFraming framing() const = 0;
  // send_continue: tells the agent to send its body (an interim 100 Continue), within
  // `deadline`. A failure shows again as a failed read of the body.
  virtual asio::awaitable<void> send_continue(DeadlineBody& deadline) = 0;
  // hold_room: room for holding `bytes` of this body whole before it goes on (for
  // injection). A session that serves many requests at once bounds what they hold together
  // and may have the request wait for its room, within `deadline`; it fails like read then
  // (the agent gone, or the deadline's error). By default the room is there at once: a
  // session that serves one request at a time holds one body.
  virtual asio::awaitable<std::expected<HeldRoom, RelayFailure>> hold_room(std::size_t bytes,
                                                                           DeadlineBody& deadline);
  // watch_departure: while the response is awaited (the body read whole), completes with
  // true once the agent has gone (closed or reset its connection); with false once
  // stop_watching was called or the agent can no longer be watched without holding back
  // what it sends next.
  virtual asio::awaitable<bool> watch_departure() = 0;
  // stop_watching: ends a watch_departure in progress (its completion follows).
  virtual void stop_watching() = 0;
};

// ResponseFraming: how the response body will be relayed, for the head that announces it.
struct ResponseFraming {
  // The response carries a body (not to HEAD, not 1xx, 204 or 304).
  bool has_body = true;
  // The body's length when it is relayed byte for byte; otherwise the reply frames it.
  std::optional<std::uint64_t> length;
  // A 101 accepting a WebSocket: the connection is handed over after the head.
  bool switching_protocols = false;
  // The body is known to be over before the head is written (an HTTP/2 response that ended
  // with its HEADERS frame). A reply that can end the response with its head does so: a
  // gRPC answer of status only is read as such only when its HEADERS frame ends the
  // stream. The body's relay then writes nothing.
  bool ends_with_head = false;
  // The whole body has already arrived from the upstream: a reply may hold the head back
  // and send it with the body's first bytes, in one write, since nothing is waited for in
  // between. The relay that follows always writes (at least the body's end).
  bool body_read_whole = false;
};

// AgentReply: where the answer to the request being served goes.
class AgentReply : public BodySink {
 public:
  // write_head: writes the response head, framed as `framing` says (with a Date when it
  // has none, unless it switches protocols), within `deadline`. With `close`, the agent's
  // connection ends after this response. Fails with tunnel_error("write response: " ...).
  virtual asio::awaitable<std::expected<void, common::ProxyError>> write_head(
      http::response_header<>&& head, const ResponseFraming& framing, bool close,
      DeadlineBody& deadline) = 0;
  // local_reply: writes a whole response of the proxy's own; with `close`, the agent's
  // connection ends after it. Fails like write_head; succeeds without writing when there
  // is no agent left to answer.
  virtual asio::awaitable<std::expected<void, common::ProxyError>> local_reply(
      http::response<http::string_body>&& response, bool close, DeadlineBody& deadline) = 0;
  // bytes: what crossed the agent's connection for this exchange so far.
  virtual WireBytes bytes() const = 0;
  // head_held: write_head took the head and holds it back for the body that came with it
  // (body_read_whole), and nothing of the response has been written yet: a failure before
  // the first piece may still be answered with a reply of the proxy's own.
  virtual bool head_held() const { return false; }
  // movable_connection: the agent's connection when this exchange alone uses it while the
  // response body is relayed (an HTTP/1.1 connection serves one request at a time), so
  // that a large body's relay may take it to another worker and back; null when other
  // exchanges share it (HTTP/2).
  virtual TimedStream* movable_connection() { return nullptr; }
};

}  // namespace tarnvale::server
