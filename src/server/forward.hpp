#pragma once
// forward_upstream: one exchange with the destination for a request read inside a tunnel.
//
// The request head (credentials already injected) loses its hop-by-hop headers and goes
// out in origin form over HTTP/1.1 on a pooled or new connection of the UpstreamClient;
// its body streams behind it from the agent's AgentBody under the body deadlines. The
// response head loses its hop-by-hop and set-cookie headers and is handed back with its
// body still unread (UpstreamResponse), for the exchange to relay to the agent.
// Every failure before the response head becomes a ForwardFailure and one standard-error
// line; nothing is thrown. This side never sees the agent's stream.
//
// A request the agent sent over HTTP/2 offers HTTP/2 upstream too: ALPN "h2, http/1.1" on a
// new connection, and, when the destination chooses h2, the request becomes a stream on a
// pooled HTTP/2 connection (h2_upstream.hpp): :method, :scheme https, :authority (the
// request's Host, else the URL's authority), :path in origin form, the fields in lower
// case without the connection-specific ones ("te: trailers" kept), the body as DATA and
// its trailers as a trailing HEADERS frame. When it chooses HTTP/1.1 the request goes as
// any other, and later requests to that destination go straight to the HTTP/1.1 pool. A
// stream the destination refused unprocessed goes again, once, on a new connection,
// provided none of the agent's body had been read for it.
//
// Time: connecting (resolution, TCP, TLS), writing the head and waiting for the response
// head share one response-head limit. The request body's own transfer is bounded by its
// deadlines instead, so a large upload is not cut short for taking longer than that limit.
//
// A WebSocket opening handshake (is_websocket_upgrade) keeps its upgrade headers, goes out
// on a connection of its own that never joins the pool, and takes a 101 that accepts the
// upgrade as its final answer; the session then joins the two connections.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "src/common/proxy_error.hpp"
#include "src/server/agent_stream.hpp"
#include "src/server/body_relay.hpp"
#include "src/server/deadline_body.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {

// Reasoning models may withhold a response head for minutes; their own clients wait 600 s.
inline constexpr std::chrono::seconds kResponseHeadTimeout{600};

struct ForwardSettings {
  // Zero: the response head is waited for without limit.
  std::chrono::steady_clock::duration response_head = kResponseHeadTimeout;
  BodyLimits body;
};

// UpgradeOutcome: what became of a WebSocket opening handshake: none was asked for, the
// upstream switched protocols (101), or it answered otherwise (the connection is then
// dropped after the response, and the tunnel closed).
enum class UpgradeOutcome { kNone, kAccepted, kRefused };

// UpstreamResponse: a final response head from the destination with its body unread, over
// whichever protocol carried it: an HTTP/1.1 connection (its parser) or an HTTP/2 stream.
class UpstreamResponse {
 public:
  virtual ~UpstreamResponse() = default;
  // head: the response head, its hop-by-hop and set-cookie headers removed (a WebSocket's
  // upgrade headers kept).
  virtual http::response_header<>& head() = 0;
  // body: the response body as it arrives, its trailers once done.
  virtual BodySource& body() = 0;
  // declared_length: the body's length as the head declares it; none for a chunked body
  // or one that runs until the connection ends.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // peer: the destination's address ("address:port"; "" once unknown).
  virtual std::string peer() const = 0;
  // finish: the response has been relayed whole: an HTTP/1.1 connection goes back to the
  // pool when it may carry another request; an HTTP/2 stream is over (its connection stays
  // pooled). A response dropped without finish gives its connection up (HTTP/1.1) or
  // resets its stream (HTTP/2).
  virtual void finish() = 0;
  // take_connection: the HTTP/1.1 connection, for the WebSocket an accepted upgrade starts.
  virtual std::unique_ptr<UpstreamConnection> take_connection() = 0;
  // movable_connection: the connection's stream when this response alone uses it
  // (HTTP/1.1), for a large body's relay on another worker; null when it is shared
  // (HTTP/2) or gone.
  virtual TimedStream* movable_connection() { return nullptr; }

  UpgradeOutcome upgrade = UpgradeOutcome::kNone;
};

// ForwardFailure: why no response head is relayed: the status and text (code, ": ",
// reason) the agent is answered with, the code being TR-5070; or, with `agent_left`, no
// one is left to answer (TR-5071): the agent closed its connection while the head was
// awaited, and the upstream connection was closed.
struct ForwardFailure {
  http::status status = http::status::bad_gateway;
  std::string_view code = common::codes::kUpstream;
  std::string text;
  bool agent_left = false;
};

// UpstreamBody: the body of the response in `parser`, read from `connection`.
class UpstreamBody final : public BodySource {
 public:
  UpstreamBody(UpstreamConnection& connection, ResponseParser& parser) noexcept
      : connection_(connection), parser_(parser) {}

  bool done() const override { return parser_.is_done() || direct_left_ == 0; }
  asio::awaitable<std::expected<std::size_t, RelayFailure>> read(std::span<char> into,
                                                                 DeadlineBody& deadline) override;
  http::fields& trailers() override { return parser_.trailers(); }
  // read_whole: the body's declared length, or what is left of it, is in the read buffer.
  bool read_whole() const override;

 private:
  // read_direct: the next bytes of a fixed-length body straight from the connection into
  // `into`, once the parser's buffer holds none of them: a large body is not copied out of
  // a read buffer piece by piece.
  asio::awaitable<std::expected<std::size_t, RelayFailure>> read_direct(std::span<char> into,
                                                                        DeadlineBody& deadline);

  UpstreamConnection& connection_;
  ResponseParser& parser_;
  // What a fixed-length body still owes once it is read directly; none while the parser
  // reads it.
  std::optional<std::uint64_t> direct_left_;
};

// forward_upstream: sends `head` with the body of `body` (read through `chunk`) to
// `forward_url` and returns the response for the agent. `match_url` names the request in
// log lines (it is sanitized there); `tunnel` is the tunnel's authority, the only
// destination the request may go to. With `offer_h2` (the request arrived over HTTP/2)
// the destination may choose HTTP/2. The request goes out framed as the agent sent it
// (its length or chunks), never by headers left after hygiene. Failures: "bad upstream uri: " +
// parse error (502) when the URL does not parse or carries user information or a fragment; TR-5070
// ": forward URL does not match CONNECT target" (502, nothing sent) when it names another host or
// port than `tunnel`; TR-5070 ": upstream connection failed" (502) for any failure before the
// response head, an ambiguously framed response among them (and a 101 that does not accept a
// WebSocket handshake; over HTTP/2, a malformed response or one past the head limits, a reset
// stream, a lost connection); TR-5070 ": upstream timed out" (504) when the response-head limit
// passes. While the response head is awaited the agent is watched (AgentBody::watch_departure); an
// agent that leaves ends the wait with `agent_left` and a TR-5071 line.
asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, ForwardFailure>> forward_upstream(
    http::request_header<>& head, AgentBody& body, std::span<char> chunk,
    std::string_view forward_url, std::string_view match_url, std::string_view tunnel,
    UpstreamClient& client, bool offer_h2, const ForwardSettings& settings = {});

// reusable: true when `connection`'s last response (its head in `parser`, its body read
// through `body`) was read whole, did not ask to close, leaves the connection open and left
// no bytes behind (in the read buffer or the TLS stream), so the connection may carry
// another request.
bool reusable(const UpstreamConnection& connection, const ResponseParser& parser,
              const BodySource& body);

}  // namespace tarnvale::server
