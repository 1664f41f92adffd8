#include "src/server/forward.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/server/error_response.hpp"
#include "src/server/headers.hpp"
#include "src/server/preamble.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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

http::response<http::string_body> answer_failure(std::string_view match_url,
                                                 const Failure& failure) {
  std::string line = core::concat(common::codes::kUpstream, ": upstream ",
                                  common::sanitize_for_log(match_url), ": ");
  if (failure.timed_out) {
    common::log_line(line + "response header timeout");
    return error_response(http::status::gateway_timeout,
                          core::concat(common::codes::kUpstream, ": upstream timed out"));
  }
  common::log_line(line + common::sanitize_for_log(failure.text));
  return error_response(http::status::bad_gateway,
                        core::concat(common::codes::kUpstream, ": upstream connection failed"));
}

void log_agent_left(std::string_view match_url) {
  common::log_line(core::concat(common::codes::kConnection,
                                ": agent closed its connection while "
                                "the response of ",
                                common::sanitize_for_log(match_url),
                                " was awaited; the upstream connection is closed"));
}

std::string io_error_text(std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return core::concat(what, ": timed out");
  return core::concat(what, ": ", ec.message());
}

// names_tunnel: the destination is the tunnel's own host and port. The forward URL is
// built from the tunnel's authority, which the guard and the destination binding have
// examined; should that authority read differently to the URL parser (a delimiter in the
// CONNECT host), the request would go elsewhere, and no credential may follow it there.
bool names_tunnel(const Destination& destination, std::string_view tunnel) {
  auto expected = parse_connect_target(tunnel);
  return destination.port == expected.port &&
         boost::beast::iequals(destination.host, expected.host);
}

// frame_as_read: the forwarded head states the body length the proxy itself read (chunked,
// a Content-Length, or no body), whatever headers remain after hygiene.
void frame_as_read(RequestParser& parser) {
  auto& head = parser.get();
  if (parser.chunked()) {
    head.chunked(true);
  } else if (auto length = parser.content_length()) {
    head.content_length(*length);
  } else {
    head.content_length(boost::none);
  }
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

// closed_while_idle: whether `ec` is how a read or write fails on a pooled connection that
// the destination closed while it idled. Only the caller knows whether the request may then
// be sent again on a new connection (idempotent, no body, not yet retried).
bool closed_while_idle(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// head_deadline: when the response head must have arrived; never for a zero limit.
Clock::time_point head_deadline(Clock::duration limit) {
  if (limit <= Clock::duration::zero()) return Clock::time_point::max();
  return Clock::now() + limit;
}

// The most bytes one read of the agent's connection takes while its response is awaited.
constexpr std::size_t kWatchReadSize = 4096;

// HeadWait: what became of waiting for the final response head: it arrived (nothing set),
// the read failed (`ec`), the upstream switched protocols unasked (`unexpected_switch`), or
// the agent closed its connection first (`agent_left`, which outranks the others).
struct HeadWait {
  boost::system::error_code ec;
  bool unexpected_switch = false;
  bool agent_left = false;
  bool head_done = false;  // the upstream side finished, one way or another
};

// read_final_head: reads response heads into `response` under `deadline` until a final
// one (an interim 1xx is dropped; a 101 is final only when it accepts the WebSocket asked
// for), then cancels the agent watch of `agent`.
asio::awaitable<void> read_final_head(UpstreamConnection& connection,
                                      std::optional<ResponseParser>& response, bool head_request,
                                      bool websocket, Clock::time_point deadline,
                                      beast::tcp_stream& agent, HeadWait& wait) {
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
  if (!wait.agent_left) agent.cancel();
}

// watch_agent: while the head is awaited, reads what the agent sends into its tunnel's
// buffer (a pipelined request stays there for the tunnel to read next). An agent that
// closes, resets or breaks its connection ends the wait at once: `upstream` is cancelled,
// so its connection is dropped, never pooled. A full buffer ends the watch only: an agent
// still sending has not left.
asio::awaitable<void> watch_agent(IncomingRequest& request, beast::tcp_stream& upstream,
                                  HeadWait& wait) {
  request.tcp().expires_never();
  while (!wait.head_done) {
    const auto room = request.buffer.max_size() - request.buffer.size();
    if (room == 0) co_return;
    auto [ec, n] = co_await request.stream.async_read_some(
        request.buffer.prepare(std::min(room, kWatchReadSize)), kUseTuple);
    request.buffer.commit(n);
    if (wait.head_done) co_return;
    if (ec) {
      wait.agent_left = true;
      upstream.cancel();
      co_return;
    }
  }
}

// await_final_head: read_final_head and watch_agent side by side, both ended before it
// returns.
asio::awaitable<HeadWait> await_final_head(IncomingRequest& request, UpstreamConnection& connection,
                                           std::optional<ResponseParser>& response,
                                           bool head_request, bool websocket,
                                           Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  HeadWait wait;
  co_await (read_final_head(connection, response, head_request, websocket, deadline, request.tcp(),
                            wait) &&
            watch_agent(request, connection.tcp(), wait));
  co_return wait;
}

}  // namespace

bool reusable(const UpstreamConnection& connection, const ResponseParser& parser) {
  return parser.is_done() && parser.keep_alive() && !parser.need_eof() &&
         connection.buffer.size() == 0 && connection.stream.next_layer().socket().is_open();
}

asio::awaitable<TunnelResponse> forward_upstream(IncomingRequest& request,
                                                 std::string_view forward_url,
                                                 std::string_view match_url,
                                                 std::string_view tunnel, UpstreamClient& client,
                                                 std::optional<ResponseParser>& response,
                                                 const ForwardSettings& settings) {
  auto& head = request.parser.get();
  const bool has_body = !request.parser.is_done();
  const bool expect_continue = has_body && lists_token(head, http::field::expect, "100-continue");
  const bool websocket = is_websocket_upgrade(request.parser);
  if (websocket) {
    strip_hop_by_hop_keeping_websocket(head);
  } else {
    strip_hop_by_hop(head);
  }

  auto destination = parse_destination(forward_url);
  if (!destination) {
    co_return error_response(http::status::bad_gateway,
                             core::concat("bad upstream uri: ", destination.error()));
  }
  if (!names_tunnel(*destination, tunnel)) {
    common::log_line(
        core::concat(common::codes::kUpstream, ": upstream ", common::sanitize_for_log(match_url),
                     ": forward URL host ", common::sanitize_for_log(destination->authority),
                     " does not match CONNECT target ", common::sanitize_for_log(tunnel)));
    co_return error_response(
        http::status::bad_gateway,
        core::concat(common::codes::kUpstream, ": forward URL does not match CONNECT target"));
  }
  if (head.target() != destination->origin) head.target(destination->origin);
  head.version(11);
  if (head.find(http::field::host) == head.end()) {
    head.set(http::field::host, destination->authority);
  }
  frame_as_read(request.parser);
  const bool head_request = head.method() == http::verb::head;
  const bool may_retry = !websocket && !has_body && is_idempotent(head.method());

  auto deadline = head_deadline(settings.response_head);
  for (bool retried = false;; retried = true) {
    std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure> connected;
    if (websocket) {
      connected = co_await client.connect_unpooled(destination->host, destination->port, deadline);
    } else {
      connected = co_await client.connect(destination->host, destination->port, deadline);
    }
    if (!connected) {
      co_return answer_failure(match_url,
                               Failure{connected.error().text, connected.error().deadline_passed});
    }
    auto connection = std::move(*connected);
    auto& tcp = connection->tcp();
    const bool reused = connection->reused;

    http::request_serializer<http::buffer_body> serializer(head);
    tcp.expires_at(deadline);
    auto [write_ec, written] =
        co_await http::async_write_header(connection->stream, serializer, kUseTuple);
    if (write_ec) {
      if (reused && !retried && may_retry && write_ec != beast::error::timeout) continue;
      co_return answer_failure(match_url, Failure{io_error_text("write request head", write_ec),
                                                  Clock::now() >= deadline});
    }

    if (expect_continue) {
      DeadlineBody reply(settings.body);
      reply.arm(request.tcp());
      // A failed write surfaces again as a failed read of the body below.
      co_await asio::async_write(request.stream, asio::buffer(kContinue), kUseTuple);
    }
    auto head_time_left = deadline - Clock::now();
    DeadlineBody body(settings.body);
    auto relayed =
        co_await relay_body(request.stream, request.tcp(), request.buffer, request.parser,
                            connection->stream, tcp, serializer, request.chunk, body);
    if (!relayed) co_return answer_failure(match_url, Failure{relayed.error().text, false});
    if (has_body && deadline != Clock::time_point::max()) {
      deadline = Clock::now() + head_time_left;
    }

    auto waited = co_await await_final_head(request, *connection, response, head_request, websocket,
                                            deadline);
    if (waited.agent_left) {
      log_agent_left(match_url);
      co_return AgentLeft{};
    }
    if (waited.unexpected_switch) {
      co_return answer_failure(match_url,
                               Failure{"unexpected 101 Switching Protocols response", false});
    }
    if (waited.ec) {
      if (reused && !retried && may_retry && closed_while_idle(waited.ec)) continue;
      co_return answer_failure(match_url, Failure{io_error_text("read response head", waited.ec),
                                                  Clock::now() >= deadline});
    }
    if (field_lines(response->get()) > kMaxHeaderLines) {
      co_return answer_failure(match_url,
                               Failure{"response head has more than 100 header lines", false});
    }
    if (auto framing = framing_error(response->get()); !framing.empty()) {
      // The connection is dropped with this exchange: its next bytes cannot be trusted.
      co_return answer_failure(
          match_url, Failure{core::concat("ambiguous response framing: ", framing), false});
    }
    tcp.expires_never();
    auto& fields = response->get().base();
    auto upgrade = UpgradeOutcome::kNone;
    if (websocket) {
      upgrade = response->get().result_int() == 101 ? UpgradeOutcome::kAccepted
                                                    : UpgradeOutcome::kRefused;
    }
    if (upgrade == UpgradeOutcome::kAccepted) {
      strip_hop_by_hop_keeping_websocket(fields);
      fields.erase(http::field::content_length);
    } else {
      strip_hop_by_hop(fields);
    }
    remove_set_cookie(fields);
    co_return UpstreamResponse{std::move(connection), *response, upgrade};
  }
}

}  // namespace tarnvale::server
