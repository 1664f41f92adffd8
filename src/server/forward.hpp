#pragma once
// forward_upstream: one exchange with the destination for a request read inside a tunnel.
//
// The request head (credentials already injected) loses its hop-by-hop headers and goes
// out in origin form over HTTP/1.1 on a pooled or new connection of the UpstreamClient;
// its body streams behind it frame by frame under the body deadlines. The response head
// loses its hop-by-hop and set-cookie headers and is handed back with its body still
// unread, for the tunnel to stream to the agent. Every failure before the response head
// becomes an error response and one standard-error line; nothing is thrown.
//
// Time: connecting (resolution, TCP, TLS), writing the head and waiting for the response
// head share one response-head limit. The request body's own transfer is bounded by its
// deadlines instead, so a large upload is not cut short for taking longer than that limit.
//
// A WebSocket opening handshake (is_websocket_upgrade) keeps its upgrade headers, goes out
// on a connection of its own that never joins the pool, and takes a 101 that accepts the
// upgrade as its final answer; the tunnel then joins the two connections.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/server/deadline_body.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/prefixed_stream.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {

// Reasoning models may withhold a response head for minutes; their own clients wait 600 s.
inline constexpr std::chrono::seconds kResponseHeadTimeout{600};

using TunnelStream = asio::ssl::stream<PrefixedStream>;

struct ForwardSettings {
  // Zero: the response head is waited for without limit.
  std::chrono::steady_clock::duration response_head = kResponseHeadTimeout;
  BodyLimits body;
};

// UpgradeOutcome: what became of a WebSocket opening handshake: none was asked for, the
// upstream switched protocols (101), or it answered otherwise (the connection is then
// dropped after the response, and the tunnel closed).
enum class UpgradeOutcome { kNone, kAccepted, kRefused };

// IncomingRequest: a request whose head has been read from a tunnel and whose body, if
// any, is still in the stream. `chunk` is the tunnel's relay buffer.
struct IncomingRequest {
  TunnelStream& stream;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  std::span<char> chunk;

  beast::tcp_stream& tcp() noexcept { return stream.next_layer().next_layer(); }
};

// UpstreamResponse: the response head is in `parser` (storage the tunnel reuses); its
// body is unread on `connection`.
struct UpstreamResponse {
  std::unique_ptr<UpstreamConnection> connection;
  ResponseParser& parser;
  UpgradeOutcome upgrade = UpgradeOutcome::kNone;
};

// AgentLeft: the agent closed its connection while its response was awaited; there is no
// one to answer, and the upstream connection has been dropped.
struct AgentLeft {};

// TunnelResponse: what a request is answered with: a complete error response, an upstream
// response whose body is still to be streamed, or nothing at all.
using TunnelResponse = std::variant<http::response<http::string_body>, UpstreamResponse, AgentLeft>;

// forward_upstream: sends `request` to `forward_url` and returns the response for the
// agent. `match_url` names the request in log lines (it is sanitized there); `tunnel` is
// the tunnel's authority, the only destination the request may go to. `response` is
// emplaced with the parser of the upstream response. The request goes out framed as the
// proxy read it (its Content-Length or chunked), never by headers left after hygiene.
// Never fails: "bad upstream uri: " + parse error (502) when the URL does not parse or
// carries user information or a fragment; TR-5070 ": forward URL does not match CONNECT
// target" (502, nothing sent) when it names another host or port than `tunnel`; TR-5070
// ": upstream connection failed" (502) for any failure before the response head, an
// ambiguously framed response among them (and a 101 that does not accept a WebSocket
// handshake); TR-5070 ": upstream timed out" (504) when the response-head limit passes.
// While the response head is awaited, the agent's connection is read too (into
// `request.buffer`); an agent that closes it ends the wait with AgentLeft and a TR-5071
// line, and the upstream connection is closed.
asio::awaitable<TunnelResponse> forward_upstream(IncomingRequest& request,
                                                 std::string_view forward_url,
                                                 std::string_view match_url,
                                                 std::string_view tunnel, UpstreamClient& client,
                                                 std::optional<ResponseParser>& response,
                                                 const ForwardSettings& settings = {});

// request_body_complete: true when the agent's request body has been read to its end,
// so the tunnel can read the next request.
inline bool request_body_complete(const RequestParser& parser) { return parser.is_done(); }

// reusable: true when `connection`'s last response was read whole, did not ask to close,
// leaves the connection open and left no bytes behind, so the connection may carry another
// request.
bool reusable(const UpstreamConnection& connection, const ResponseParser& parser);

}  // namespace tarnvale::server
