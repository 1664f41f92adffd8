#include "src/server/forward.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/server/headers.hpp"
#include "src/server/net_io.hpp"
#include "src/server/preamble.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using OutgoingRequest = http::request<http::buffer_body>;

constexpr std::uint16_t kHttpsPort = 443;

// Destination: where a parsed forward URL points and the origin-form target to send.
struct Destination {
  std::string_view host;  // a name or an IP literal without brackets
  std::uint16_t port = kHttpsPort;
  std::string_view authority;  // for a Host header the request lacks
  std::string_view origin;     // path and query, a suffix of the forward URL
};

std::expected<Destination, std::string> parse_destination(std::string_view forward_url) {
  auto url = boost::urls::parse_uri(forward_url);
  if (!url) return std::unexpected(url.error().message());
  if (url->has_userinfo()) return std::unexpected(std::string("unexpected user information"));
  if (url->has_fragment()) return std::unexpected(std::string("unexpected fragment"));
  auto type = url->host_type();
  if (type != boost::urls::host_type::name && type != boost::urls::host_type::ipv4 &&
      type != boost::urls::host_type::ipv6) {
    return std::unexpected(std::string("unsupported host"));
  }
  Destination destination;
  destination.host = url->encoded_host_address();
  if (destination.host.empty()) return std::unexpected(std::string("empty host"));
  if (url->has_port() && !url->port().empty()) destination.port = url->port_number();
  destination.authority = url->encoded_host_and_port();
  std::string_view path = url->encoded_path();
  if (path.empty() || path.front() != '/') {
    return std::unexpected(std::string("path does not start with '/'"));
  }
  destination.origin =
      forward_url.substr(static_cast<std::size_t>(path.data() - forward_url.data()));
  return destination;
}

// Failure: what went wrong before the response head; outside text, sanitized when logged.
struct Failure {
  std::string text;
  bool timed_out;
};

std::unexpected<ForwardFailure> answer_failure(std::string_view match_url, const Failure& failure) {
  std::string line = core::concat(common::codes::kUpstream, ": upstream ",
                                  common::sanitize_for_log(match_url), ": ");
  if (failure.timed_out) {
    common::log_line(line + "response header timeout");
    return std::unexpected(
        ForwardFailure{http::status::gateway_timeout, common::codes::kUpstream,
                       core::concat(common::codes::kUpstream, ": upstream timed out")});
  }
  common::log_line(line + common::sanitize_for_log(failure.text));
  return std::unexpected(
      ForwardFailure{http::status::bad_gateway, common::codes::kUpstream,
                     core::concat(common::codes::kUpstream, ": upstream connection failed")});
}

std::unexpected<ForwardFailure> agent_left(std::string_view match_url) {
  common::log_line(core::concat(
      common::codes::kConnection, ": agent closed its connection while the response of ",
      common::sanitize_for_log(match_url), " was awaited; the upstream connection is closed"));
  return std::unexpected(
      ForwardFailure{http::status::bad_gateway, common::codes::kConnection, {}, true});
}

std::string io_error_text(std::string_view what, const boost::system::error_code& ec) {
  return core::concat(what, ": ", io_text(ec));
}

// names_tunnel: the destination is the tunnel's own host and port. The forward URL is
// built from the tunnel's authority, which the guard and the destination binding have
// examined; should that authority read differently to the URL parser (a delimiter in the
// CONNECT host), the request would go elsewhere, and no credential may follow it there.
bool names_tunnel(const Destination& destination, std::string_view tunnel) {
  auto expected = parse_connect_target(tunnel);
  return destination.port == expected.port && core::ascii_iequals(destination.host, expected.host);
}

// route: where `forward_url` leads, provided it is the tunnel's own destination.
std::expected<Destination, ForwardFailure> route(std::string_view forward_url,
                                                 std::string_view match_url,
                                                 std::string_view tunnel) {
  auto destination = parse_destination(forward_url);
  if (!destination) {
    return std::unexpected(ForwardFailure{http::status::bad_gateway, common::codes::kUpstream,
                                          core::concat("bad upstream uri: ", destination.error())});
  }
  if (!names_tunnel(*destination, tunnel)) {
    common::log_line(
        core::concat(common::codes::kUpstream, ": upstream ", common::sanitize_for_log(match_url),
                     ": forward URL host ", common::sanitize_for_log(destination->authority),
                     " does not match CONNECT target ", common::sanitize_for_log(tunnel)));
    return std::unexpected(ForwardFailure{
        http::status::bad_gateway, common::codes::kUpstream,
        core::concat(common::codes::kUpstream, ": forward URL does not match CONNECT target")});
  }
  return *destination;
}

// outgoing_request: the head as it goes upstream: origin form, HTTP/1.1, a Host when the
// agent sent none, and framed as the agent's body was read (chunks, a length, or no
// body), whatever headers remain after hygiene.
OutgoingRequest outgoing_request(http::request_header<>&& head, const Destination& destination,
                                 const BodyFraming& framing) {
  OutgoingRequest out;
  out.base() = std::move(head);
  if (out.target() != destination.origin) out.target(destination.origin);
  out.version(11);
  if (out.find(http::field::host) == out.end()) out.set(http::field::host, destination.authority);
  if (framing.chunked) {
    out.chunked(true);
  } else {
    out.content_length(framing.length ? boost::optional<std::uint64_t>(*framing.length)
                                      : boost::none);
  }
  return out;
}

bool is_idempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// head_deadline: when the response head must have arrived; never for a zero limit.
Clock::time_point head_deadline(Clock::duration limit) {
  if (limit <= Clock::duration::zero()) return Clock::time_point::max();
  return Clock::now() + limit;
}

// UpstreamRequestBody: the body of the request going up, behind its head on `connection`.
class UpstreamRequestBody final : public BodySink {
 public:
  UpstreamRequestBody(UpstreamConnection& connection,
                      http::request_serializer<http::buffer_body>& serializer,
                      OutgoingRequest& request) noexcept
      : connection_(connection), serializer_(serializer), request_(request) {}

  bool carries_trailers() const override { return request_.chunked(); }
  asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece, bool last,
                                                           DeadlineBody& deadline) override {
    // Hands on the step's own awaitable: a piece costs no coroutine frame of its own.
    return write_body_piece(connection_.stream, connection_.tcp(), serializer_, request_.body(),
                            piece, !last, deadline);
  }
  // write_trailers: a request trailer the proxy refuses (one holding a reference) cuts the
  // message off before its last chunk.
  asio::awaitable<std::expected<void, RelayFailure>> write_trailers(
      const http::fields& trailers, DeadlineBody& deadline) override {
    return write_last_chunk(connection_.stream, connection_.tcp(), trailers, true, deadline);
  }

 private:
  UpstreamConnection& connection_;
  http::request_serializer<http::buffer_body>& serializer_;
  OutgoingRequest& request_;
};

// Attempt: what one try on one connection needs to know of the request.
struct Attempt {
  OutgoingRequest& request;
  AgentBody& body;
  std::span<char> chunk;
  bool websocket;
  bool expect_continue;  // the agent waits for a 100 Continue before it sends its body
  bool may_retry;
  bool retried;
};

// Sent: the request is out (head and body) on `connection`, or it failed (`failure`),
// with `retry` when a stale pooled connection may be replaced by a new one.
struct Sent {
  std::unique_ptr<UpstreamConnection> connection;
  std::optional<Failure> failure;
  bool retry = false;
};

// send_request: connects, writes the head, lets an expecting agent send its body and
// relays it. The response-head deadline is moved on by the time the body took.
asio::awaitable<Sent> send_request(const Attempt& attempt, const Destination& destination,
                                   UpstreamClient& client, Clock::time_point& deadline,
                                   const ForwardSettings& settings) {
  std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure> connected;
  if (attempt.websocket) {
    connected = co_await client.connect_unpooled(destination.host, destination.port, deadline);
  } else {
    connected = co_await client.connect(destination.host, destination.port, deadline);
  }
  if (!connected) {
    co_return Sent{nullptr, Failure{connected.error().text, connected.error().deadline_passed}};
  }
  Sent sent{std::move(*connected), std::nullopt};
  auto& connection = *sent.connection;
  http::request_serializer<http::buffer_body> serializer(attempt.request);
  connection.tcp().expires_at(deadline);
  auto [ec, n] = co_await http::async_write_header(connection.stream, serializer, kUseTuple);
  if (ec) {
    sent.retry =
        connection.reused && !attempt.retried && attempt.may_retry && ec != beast::error::timeout;
    sent.failure = Failure{io_error_text("write request head", ec), Clock::now() >= deadline};
    co_return sent;
  }
  const bool has_body = !attempt.body.done();
  if (attempt.expect_continue) {
    DeadlineBody reply(settings.body);
    co_await attempt.body.send_continue(reply);
  }
  auto head_time_left = deadline - Clock::now();
  if (has_body) {
    DeadlineBody limits(settings.body);
    UpstreamRequestBody sink(connection, serializer, attempt.request);
    auto relayed = co_await relay_body(attempt.body, sink, attempt.chunk, limits);
    if (!relayed) sent.failure = Failure{relayed.error().text, false};
    if (deadline != Clock::time_point::max()) deadline = Clock::now() + head_time_left;
  }
  co_return sent;
}

// HeadWait: what became of waiting for the final response head: it arrived (nothing set),
// the read failed (`ec`), the upstream switched protocols unasked (`unexpected_switch`), or
// the agent left first (`agent_left`, which outranks the others).
struct HeadWait {
  boost::system::error_code ec;
  bool unexpected_switch = false;
  bool agent_left = false;
  bool head_done = false;  // the upstream side finished, one way or another
};

// read_final_head: reads response heads into `response` under `deadline` until a final
// one (an interim 1xx is dropped; a 101 is final only when it accepts the WebSocket asked
// for), then ends the watch of `agent`.
asio::awaitable<void> read_final_head(UpstreamConnection& connection,
                                      std::optional<ResponseParser>& response, bool head_request,
                                      bool websocket, Clock::time_point deadline, AgentBody& agent,
                                      HeadWait& wait) {
  for (;;) {
    response.emplace();
    response->header_limit(kHeadLimit);
    response->body_limit(boost::none);
    if (head_request) response->skip(true);
    connection.tcp().expires_at(deadline);
    auto [ec, n] = co_await http::async_read_header(connection.stream, connection.buffer, *response,
                                                    kUseTuple);
    wait.ec = ec;
    if (ec) break;
    unsigned status = response->get().result_int();
    if (status < 100 || status >= 200) break;
    if (websocket && accepts_websocket(response->get())) break;
    if (status == 101) {
      wait.unexpected_switch = true;
      break;
    }
  }
  wait.head_done = true;
  if (!wait.agent_left) agent.stop_watching();
}

// watch_agent: an agent that leaves while the head is awaited ends the wait at once:
// `upstream` is cancelled, so its connection is dropped, never pooled.
asio::awaitable<void> watch_agent(AgentBody& agent, beast::tcp_stream& upstream, HeadWait& wait) {
  // Not one condition: g++ 12 miscompiles a co_await inside a short-circuit operator.
  const bool departed = co_await agent.watch_departure();
  if (departed && !wait.head_done) {
    wait.agent_left = true;
    upstream.cancel();
  }
}

// await_final_head: read_final_head and watch_agent side by side, both ended before it
// returns.
asio::awaitable<HeadWait> await_final_head(AgentBody& agent, UpstreamConnection& connection,
                                           std::optional<ResponseParser>& response,
                                           bool head_request, bool websocket,
                                           Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  HeadWait wait;
  co_await (read_final_head(connection, response, head_request, websocket, deadline, agent, wait) &&
            watch_agent(agent, connection.tcp(), wait));
  co_return wait;
}

// accept_head: the final response head, unless it cannot be relayed; its hop-by-hop and
// set-cookie headers removed (a WebSocket's upgrade headers kept).
std::expected<UpstreamResponse, ForwardFailure> accept_head(
    std::unique_ptr<UpstreamConnection> connection, ResponseParser& response, bool websocket,
    std::string_view match_url) {
  if (field_lines(response.get()) > kMaxHeaderLines) {
    return answer_failure(match_url,
                          Failure{"response head has more than 100 header lines", false});
  }
  if (auto framing = framing_error(response.get()); !framing.empty()) {
    // The connection is dropped with this exchange: its next bytes cannot be trusted.
    return answer_failure(match_url,
                          Failure{core::concat("ambiguous response framing: ", framing), false});
  }
  connection->tcp().expires_never();
  auto& fields = response.get().base();
  auto upgrade = UpgradeOutcome::kNone;
  if (websocket) {
    upgrade =
        response.get().result_int() == 101 ? UpgradeOutcome::kAccepted : UpgradeOutcome::kRefused;
  }
  if (upgrade == UpgradeOutcome::kAccepted) {
    strip_hop_by_hop_keeping_websocket(fields);
    fields.erase(http::field::content_length);
  } else {
    strip_hop_by_hop(fields);
  }
  remove_set_cookie(fields);
  return UpstreamResponse{std::move(connection), response, upgrade};
}

}  // namespace

asio::awaitable<std::expected<std::size_t, RelayFailure>> UpstreamBody::read(
    std::span<char> into, DeadlineBody& deadline) {
  // Hands on the step's own awaitable: a piece costs no coroutine frame of its own.
  return read_body_piece(connection_.stream, connection_.tcp(), connection_.buffer, parser_, into,
                         deadline);
}

bool reusable(const UpstreamConnection& connection, const ResponseParser& parser) {
  return parser.is_done() && parser.keep_alive() && !parser.need_eof() &&
         connection.buffer.size() == 0 && connection.stream.next_layer().socket().is_open();
}

asio::awaitable<std::expected<UpstreamResponse, ForwardFailure>> forward_upstream(
    http::request_header<>& head, AgentBody& body, std::span<char> chunk,
    std::string_view forward_url, std::string_view match_url, std::string_view tunnel,
    UpstreamClient& client, std::optional<ResponseParser>& response,
    const ForwardSettings& settings) {
  const bool websocket = is_websocket_upgrade(head, !body.done());
  const bool expect_continue =
      !body.done() && lists_token(head, http::field::expect, "100-continue");
  if (websocket) {
    strip_hop_by_hop_keeping_websocket(head);
  } else {
    strip_hop_by_hop(head);
  }
  auto destination = route(forward_url, match_url, tunnel);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  const bool head_request = head.method() == http::verb::head;
  const bool may_retry = !websocket && body.done() && is_idempotent(head.method());
  auto request = outgoing_request(std::move(head), *destination, body.framing());

  auto deadline = head_deadline(settings.response_head);
  for (bool retried = false;; retried = true) {
    Attempt attempt{request, body, chunk, websocket, expect_continue, may_retry, retried};
    auto sent = co_await send_request(attempt, *destination, client, deadline, settings);
    if (sent.retry) continue;
    if (sent.failure) co_return answer_failure(match_url, *sent.failure);
    auto waited = co_await await_final_head(body, *sent.connection, response, head_request,
                                            websocket, deadline);
    if (waited.agent_left) co_return agent_left(match_url);
    if (waited.unexpected_switch) {
      co_return answer_failure(match_url,
                               Failure{"unexpected 101 Switching Protocols response", false});
    }
    if (waited.ec) {
      if (sent.connection->reused && !retried && may_retry && peer_closed(waited.ec)) continue;
      co_return answer_failure(match_url, Failure{io_error_text("read response head", waited.ec),
                                                  Clock::now() >= deadline});
    }
    co_return accept_head(std::move(sent.connection), *response, websocket, match_url);
  }
}

}  // namespace tarnvale::server
