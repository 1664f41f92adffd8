#pragma once
// serve_exchange: one request's whole life inside a tunnel, whatever wire it came on: the
// Host check, credential injection, forwarding, cleaning the response of the values
// written into the request, relaying it, and the decision for the log. It speaks to the
// agent only through AgentBody and AgentReply, and answers every failure with a reply of
// the proxy's own in one place. The session around it reads the heads (and refuses the
// ones head_refusal names), keeps the connection alive and hands a WebSocket over.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "src/audit/record.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/injection.hpp"
#include "src/server/agent_stream.hpp"
#include "src/server/tunnel.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {

// RequestDecision: what became of one request, for the decision log. `code` is set
// whenever the decision is not kForwarded.
struct RequestDecision {
  audit::Decision decision = audit::Decision::kForwarded;
  std::string_view code;
  inject::Injections injected;
  // The values written into the request, kept until its response is clean of them.
  std::vector<inject::InjectedValue> values;
  std::chrono::steady_clock::duration vault{};
};

// ExchangeScope: where a request was read: its tunnel, the host part of the tunnel's
// authority (for injection), the request's number on its connection (1, 2, ...) and, for
// a request that arrived on an HTTP/2 stream, that stream's id (0 over HTTP/1.1).
struct ExchangeScope {
  const TunnelTarget& target;
  std::string_view target_host;
  std::uint64_t number = 1;
  std::uint32_t stream = 0;
};

// ExchangeResult: how the exchange ended, for the session.
struct ExchangeResult {
  RequestDecision decided;
  // The agent's connection must carry no further request: a WebSocket handshake that did
  // not succeed (the agent may already have sent frames).
  bool close = false;
  // The agent left while its response was awaited; nothing was answered.
  bool agent_left = false;
  // A write to the agent failed; the error ends its connection.
  std::optional<common::ProxyError> failure;
  // An accepted WebSocket: its 101 has been written and the session joins the agent's
  // connection to this one for the rest of its life.
  std::unique_ptr<UpstreamConnection> websocket;
  // The logged path, naming the WebSocket in its record.
  std::string path;
};

// serve_exchange: answers the request `head` (its framing checked by head_refusal) whose
// body is `body`, through `reply`. Decisions: refused with TR-5070 when the Host names
// another host than the tunnel, with the injection's code when injection refuses (failed
// for TR-5050, a vault that cannot be asked; answered 403 for TR-5039, a credential the
// tunnel's named agent may not use, as the agents file says at this request); failed with TR-5070
// when forwarding answered with an error, with TR-5076 when the response cannot be scanned for the
// secrets written into it, with TR-5071 when the agent left or a write to it failed;
// else forwarded. Each failure before the response head is answered with a 502 (504 for
// the response-head limit; 503, failed with TR-5072, for a body that found no room to be
// held for injection within its idle limit) and logs one line. A request that received a secret
// asks for an uncoded response ("Accept-Encoding: identity") and gets its response cleaned of those
// secrets. One "request" record goes to the decision log when it is on.
asio::awaitable<ExchangeResult> serve_exchange(http::request_header<>& head, AgentBody& body,
                                               AgentReply& reply, const TunnelContext& context,
                                               const ExchangeScope& scope);

}  // namespace tarnvale::server
