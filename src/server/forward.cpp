#include "src/server/forward.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/h2_upstream.hpp"
#include "src/server/headers.hpp"
#include "src/server/http_read.hpp"
#include "src/server/net_io.hpp"
#include "src/server/preamble.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using OutgoingRequest = http::request<http::empty_body>;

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
  UpstreamRequestBody(UpstreamConnection& connection, H1Output& output) noexcept
      : connection_(connection), output_(output) {}

  bool carries_trailers() const override { return output_.chunked(); }
  asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece, bool last,
                                                           DeadlineBody& deadline) override {
    // Hands on the step's own awaitable: a piece costs no coroutine frame of its own.
    return write_body_piece(connection_.stream, connection_.tcp(), output_, piece, !last, deadline);
  }
  // write_trailers: a request trailer the proxy refuses (one holding a reference) cuts the
  // message off before its last chunk.
  asio::awaitable<std::expected<void, RelayFailure>> write_trailers(
      const http::fields& trailers, DeadlineBody& deadline) override {
    return write_last_chunk(connection_.stream, connection_.tcp(), output_, trailers, true,
                            deadline);
  }

 private:
  UpstreamConnection& connection_;
  H1Output& output_;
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

// send_request: connects (or takes `preconnected`, a new connection made for this request),
// writes the head, lets an expecting agent send its body and relays it. The response-head
// deadline is moved on by the time the body took.
asio::awaitable<Sent> send_request(const Attempt& attempt, const Destination& destination,
                                   UpstreamClient& client,
                                   std::unique_ptr<UpstreamConnection>& preconnected,
                                   Clock::time_point& deadline, const ForwardSettings& settings) {
  std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure> connected;
  if (preconnected) {
    connected = std::move(preconnected);
  } else if (attempt.websocket) {
    connected = co_await client.connect_unpooled(destination.host, destination.port, deadline);
  } else {
    connected = co_await client.connect(destination.host, destination.port, deadline);
  }
  if (!connected) {
    co_return Sent{nullptr, Failure{connected.error().text, connected.error().deadline_passed}};
  }
  Sent sent{std::move(*connected), std::nullopt};
  auto& connection = *sent.connection;
  H1Output output;
  output.start(attempt.request.base(), attempt.request.chunked());
  connection.tcp().expires_at(deadline);
  auto [ec, n] =
      co_await asio::async_write(connection.stream, output.next({}, true), kWholeWrites, kUseTuple);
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
    UpstreamRequestBody sink(connection, output);
    auto relayed = co_await relay_body(attempt.body, sink, attempt.chunk, limits);
    if (!relayed) sent.failure = Failure{relayed.error().text, false};
    if (deadline != Clock::time_point::max()) deadline = Clock::now() + head_time_left;
  }
  co_return sent;
}

// WatchEnd: where a watch run beside an exchange step reports that it ended, and where
// the step waits for that.
struct WatchEnd {
  bool ended = false;
  std::exception_ptr failure;
  std::optional<asio::any_completion_handler<void()>> waiter;
};

// run_beside: runs `watch` on the caller's executor while the caller awaits `main`, and
// returns once both have ended, rethrowing what either threw. `main` ends the watch when it
// finishes; should it throw instead, `stop` does. One spawned coroutine, where an `&&` of
// the two spawns both and joins them through a group: this runs for every request.
template <class Stop>
asio::awaitable<void> run_beside(asio::awaitable<void> main, asio::awaitable<void> watch,
                                 Stop stop) {
  auto executor = co_await asio::this_coro::executor;
  // The watch's completion refers to `end` in this frame, which outlives it: the frame
  // returns only after the watch has ended.
  WatchEnd end;
  auto ended = [&end](std::exception_ptr failure) {
    end.ended = true;
    end.failure = failure;
    if (!end.waiter) return;
    auto waiter = std::move(*end.waiter);
    end.waiter.reset();
    std::move(waiter)();
  };
  asio::co_spawn(executor, std::move(watch), std::move(ended));
  std::exception_ptr main_failure;
  try {
    co_await std::move(main);
  } catch (...) {
    main_failure = std::current_exception();
  }
  if (main_failure) stop();
  if (!end.ended) {
    auto wait = [&end](auto handler) { end.waiter.emplace(std::move(handler)); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait),
                                                                          asio::use_awaitable);
  }
  if (main_failure) std::rethrow_exception(main_failure);
  if (end.failure) std::rethrow_exception(end.failure);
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
                                      std::unique_ptr<ResponseParser>& response, bool head_request,
                                      bool websocket, Clock::time_point deadline, AgentBody& agent,
                                      HeadWait& wait) {
  for (;;) {
    response = std::make_unique<ResponseParser>();
    response->header_limit(kHeadLimit);
    response->body_limit(boost::none);
    if (head_request) response->skip(true);
    connection.tcp().expires_at(deadline);
    auto [ec, n] = co_await read_head(connection.stream, connection.buffer, *response);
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
// `upstream` (a connection's stream or an HTTP/2 stream) is cancelled, so a connection is
// dropped, never pooled, and a stream is reset.
template <class Upstream, class Wait>
asio::awaitable<void> watch_agent(AgentBody& agent, Upstream& upstream, Wait& wait) {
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
                                           std::unique_ptr<ResponseParser>& response,
                                           bool head_request, bool websocket,
                                           Clock::time_point deadline) {
  HeadWait wait;
  auto reading =
      read_final_head(connection, response, head_request, websocket, deadline, agent, wait);
  auto watching = watch_agent(agent, connection.tcp(), wait);
  auto stop = [&agent] { agent.stop_watching(); };
  co_await run_beside(std::move(reading), std::move(watching), stop);
  co_return wait;
}

// H1Response: a response read through `parser` from `connection`.
class H1Response final : public UpstreamResponse {
 public:
  H1Response(std::unique_ptr<UpstreamConnection> connection, std::unique_ptr<ResponseParser> parser,
             UpstreamClient& client)
      : connection_(std::move(connection)),
        parser_(std::move(parser)),
        body_(*connection_, *parser_),
        client_(client) {}

  http::response_header<>& head() override { return parser_->get().base(); }
  BodySource& body() override { return body_; }
  std::optional<std::uint64_t> declared_length() const override {
    auto length = parser_->content_length();
    if (!length || parser_->chunked()) return std::nullopt;
    return *length;
  }
  std::string peer() const override { return connection_ ? connection_->peer : std::string(); }
  void finish() override {
    if (connection_ && reusable(*connection_, *parser_, body_))
      client_.release(std::move(connection_));
  }
  std::unique_ptr<UpstreamConnection> take_connection() override { return std::move(connection_); }
  TimedStream* movable_connection() override { return connection_ ? &connection_->tcp() : nullptr; }

 private:
  std::unique_ptr<UpstreamConnection> connection_;
  std::unique_ptr<ResponseParser> parser_;
  UpstreamBody body_;
  UpstreamClient& client_;
};

// accept_head: the final response head, unless it cannot be relayed; its hop-by-hop and
// set-cookie headers removed (a WebSocket's upgrade headers kept).
std::expected<std::unique_ptr<UpstreamResponse>, ForwardFailure> accept_head(
    std::unique_ptr<UpstreamConnection> connection, std::unique_ptr<ResponseParser> response,
    bool websocket, std::string_view match_url, UpstreamClient& client) {
  if (field_lines(response->get()) > kMaxHeaderLines) {
    return answer_failure(match_url,
                          Failure{"response head has more than 100 header lines", false});
  }
  if (auto framing = framing_error(response->get()); !framing.empty()) {
    // The connection is dropped with this exchange: its next bytes cannot be trusted.
    return answer_failure(match_url,
                          Failure{core::concat("ambiguous response framing: ", framing), false});
  }
  connection->tcp().expires_never();
  auto& fields = response->get().base();
  auto upgrade = UpgradeOutcome::kNone;
  if (websocket) {
    upgrade =
        response->get().result_int() == 101 ? UpgradeOutcome::kAccepted : UpgradeOutcome::kRefused;
  }
  if (upgrade == UpgradeOutcome::kAccepted) {
    strip_hop_by_hop_keeping_websocket(fields);
    fields.erase(http::field::content_length);
  } else {
    strip_hop_by_hop(fields);
  }
  remove_set_cookie(fields);
  auto accepted = std::make_unique<H1Response>(std::move(connection), std::move(response), client);
  accepted->upgrade = upgrade;
  return accepted;
}

// ---------------------------------------------------------------------------------------
// The request as an HTTP/2 stream.

// Fields no HTTP/2 message carries (RFC 9113 section 8.2.2), Host (which :authority
// replaces) and Content-Length (written from the body's own framing).
constexpr std::array<std::string_view, 7> kNotOverH2 = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding",
    "upgrade",    "host",       "content-length"};
// Fields whose values may enter the connection's HPACK table. Every other value stays out
// of it: the table is shared by every tunnel to the destination, and an injected
// credential may sit in any field (or in :path) that an operator's binding names.
constexpr std::array<std::string_view, 9> kIndexable = {
    ":method",         ":scheme",      ":authority", "accept",    "accept-encoding",
    "accept-language", "content-type", "te",         "user-agent"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

H2Field h2_field(std::string name, std::string value) {
  const bool never_index = !listed(kIndexable, name);
  return H2Field{std::move(name), std::move(value), never_index};
}

// h2_request_fields: the head as an HTTP/2 request: pseudo-fields first, then the fields
// in lower case without the connection-specific ones; "te: trailers" when the agent asked
// for trailers, and the body's length when it has one.
std::vector<H2Field> h2_request_fields(const http::request_header<>& head,
                                       const Destination& destination, const BodyFraming& framing,
                                       bool te_trailers) {
  std::vector<H2Field> fields;
  auto host = head.find(http::field::host);
  fields.push_back(h2_field(":method", std::string(head.method_string())));
  fields.push_back(h2_field(":scheme", "https"));
  const std::string_view authority =
      host != head.end() ? std::string_view(host->value()) : destination.authority;
  fields.push_back(h2_field(":authority", std::string(authority)));
  fields.push_back(h2_field(":path", std::string(destination.origin)));
  for (const auto& field : head) {
    auto name = core::ascii_lowercase(field.name_string());
    if (listed(kNotOverH2, name)) continue;
    fields.push_back(h2_field(std::move(name), std::string(field.value())));
  }
  if (te_trailers) fields.push_back(h2_field("te", "trailers"));
  if (framing.length) fields.push_back(h2_field("content-length", std::to_string(*framing.length)));
  return fields;
}

// H2RequestBody: the body of the request going up on `stream`; its trailers go as a
// trailing HEADERS frame.
class H2RequestBody final : public BodySink {
 public:
  explicit H2RequestBody(H2Stream& stream) noexcept : stream_(stream) {}

  bool carries_trailers() const override { return true; }
  asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece, bool last,
                                                           DeadlineBody& deadline) override {
    return stream_.write(piece, last, deadline);
  }
  // write_trailers: a request trailer the proxy refuses (one holding a reference) cuts the
  // stream off instead.
  asio::awaitable<std::expected<void, RelayFailure>> write_trailers(
      const http::fields& trailers, DeadlineBody& deadline) override {
    auto passed = passable_trailers(trailers, true);
    if (!passed) co_return std::unexpected(RelayFailure{true, false, std::move(passed.error())});
    std::vector<H2Field> fields;
    for (const auto& field : *passed) {
      fields.push_back(
          H2Field{core::ascii_lowercase(field.name_string()), std::string(field.value()), true});
    }
    if (fields.empty()) {
      const std::span<const char> nothing;
      co_return co_await stream_.write(nothing, true, deadline);
    }
    co_return co_await stream_.write_trailers(std::move(fields), deadline);
  }

 private:
  H2Stream& stream_;
};

// H2Response: a response on an HTTP/2 stream; the stream ends with it.
class H2Response final : public UpstreamResponse {
 public:
  explicit H2Response(std::unique_ptr<H2Stream> stream) noexcept : stream_(std::move(stream)) {}

  http::response_header<>& head() override { return stream_->head(); }
  BodySource& body() override { return *stream_; }
  std::optional<std::uint64_t> declared_length() const override {
    return stream_->declared_length();
  }
  std::string peer() const override { return stream_->peer(); }
  void finish() override {}
  std::unique_ptr<UpstreamConnection> take_connection() override { return nullptr; }

 private:
  std::unique_ptr<H2Stream> stream_;
};

// H2Attempt: what one try on an HTTP/2 stream needs to know of the request.
struct H2Attempt {
  const std::vector<H2Field>& fields;
  AgentBody& body;
  std::span<char> chunk;
  bool expect_continue;
};

// H2Tried: what became of one try: the stream with its head, or why not (`retry` when the
// destination refused it unprocessed and none of the agent's body went into it).
struct H2Tried {
  std::unique_ptr<H2Stream> stream;
  std::optional<Failure> failure;
  bool retry = false;
  bool agent_left = false;
};

// H2HeadWait: the HTTP/2 counterpart of HeadWait.
struct H2HeadWait {
  std::optional<H2Failure> failure;
  bool agent_left = false;
  bool head_done = false;
};

asio::awaitable<void> read_h2_head(H2Stream& stream, Clock::time_point deadline, AgentBody& agent,
                                   H2HeadWait& wait) {
  auto head = co_await stream.await_head(deadline);
  if (!head) wait.failure = std::move(head.error());
  wait.head_done = true;
  if (!wait.agent_left) agent.stop_watching();
}

// try_h2: opens a stream on `connection`, lets an expecting agent send its body, relays it
// and waits for the response head while the agent is watched. The response-head deadline
// is moved on by the time the body took.
asio::awaitable<H2Tried> try_h2(const std::shared_ptr<H2Connection>& connection,
                                const H2Attempt& attempt, Clock::time_point& deadline,
                                const ForwardSettings& settings) {
  H2Tried tried;
  tried.stream = std::make_unique<H2Stream>(connection);
  auto& stream = *tried.stream;
  const bool has_body = !attempt.body.done();
  auto opened = co_await stream.open(attempt.fields, has_body);
  if (!opened) {
    tried.failure = Failure{opened.error().text, false};
    tried.retry = opened.error().unprocessed;
    co_return tried;
  }
  if (attempt.expect_continue) {
    DeadlineBody reply(settings.body);
    co_await attempt.body.send_continue(reply);
  }
  auto head_time_left = deadline - Clock::now();
  if (has_body) {
    DeadlineBody limits(settings.body);
    H2RequestBody sink(stream);
    auto relayed = co_await relay_body(attempt.body, sink, attempt.chunk, limits);
    if (!relayed) {
      tried.failure = Failure{relayed.error().text, false};
      co_return tried;
    }
    if (deadline != Clock::time_point::max()) deadline = Clock::now() + head_time_left;
  }
  H2HeadWait wait;
  auto reading = read_h2_head(stream, deadline, attempt.body, wait);
  auto watching = watch_agent(attempt.body, stream, wait);
  auto stop = [&attempt] { attempt.body.stop_watching(); };
  co_await run_beside(std::move(reading), std::move(watching), stop);
  tried.agent_left = wait.agent_left;
  if (wait.failure) {
    tried.failure = Failure{wait.failure->text, wait.failure->timed_out};
    tried.retry = wait.failure->unprocessed && !stream.wrote_body();
  }
  co_return tried;
}

// accept_h2_head: the response of a stream, its hop-by-hop and set-cookie fields removed.
std::unique_ptr<UpstreamResponse> accept_h2_head(std::unique_ptr<H2Stream> stream) {
  auto& fields = stream->head();
  strip_hop_by_hop(fields);
  remove_set_cookie(fields);
  return std::make_unique<H2Response>(std::move(stream));
}

// forward_h2: the request as a stream of a pooled HTTP/2 connection, tried again once on
// a new connection when refused unprocessed; or `chosen_h1`, the connection on which the
// destination chose HTTP/1.1 instead (null when it is known to choose it: the HTTP/1.1
// pool serves it); nullopt in both cases.
asio::awaitable<std::optional<std::expected<std::unique_ptr<UpstreamResponse>, ForwardFailure>>>
forward_h2(const H2Attempt& attempt, const Destination& destination, std::string_view match_url,
           UpstreamClient& client, std::unique_ptr<UpstreamConnection>& chosen_h1,
           Clock::time_point& deadline, const ForwardSettings& settings) {
  for (bool retried = false;; retried = true) {
    auto routed = co_await client.h2().route(destination.host, destination.port, deadline);
    if (routed.failure) {
      co_return answer_failure(
          match_url, Failure{std::move(routed.failure->text), routed.failure->deadline_passed});
    }
    if (!routed.h2) {
      chosen_h1 = std::move(routed.h1);
      co_return std::nullopt;
    }
    auto tried = co_await try_h2(routed.h2, attempt, deadline, settings);
    if (tried.agent_left) co_return agent_left(match_url);
    if (tried.retry && !retried) continue;
    if (tried.failure) co_return answer_failure(match_url, *tried.failure);
    co_return accept_h2_head(std::move(tried.stream));
  }
}

}  // namespace

asio::awaitable<std::expected<std::size_t, RelayFailure>> UpstreamBody::read(
    std::span<char> into, DeadlineBody& deadline) {
  if (!direct_left_ && !parser_.is_done() && !parser_.chunked() && connection_.buffer.size() == 0) {
    // None for a body that runs until the connection ends.
    if (auto left = parser_.content_length_remaining()) direct_left_ = *left;
  }
  if (direct_left_) return read_direct(into, deadline);
  // Hands on the step's own awaitable: a piece costs no coroutine frame of its own.
  return read_body_piece(connection_.stream, connection_.tcp(), connection_.buffer, parser_, into,
                         deadline);
}

asio::awaitable<std::expected<std::size_t, RelayFailure>> UpstreamBody::read_direct(
    std::span<char> into, DeadlineBody& deadline) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *direct_left_));
  deadline.arm(connection_.tcp());
  auto [ec, got] =
      co_await connection_.stream.async_read_some(asio::buffer(into.data(), want), kUseTuple);
  if (got == 0) {
    // The end of the connection before the declared length is what the parser would call
    // a partial message.
    if (!ec || ec == asio::error::eof) ec = http::error::partial_message;
    co_return std::unexpected(relay_failure(true, ec, deadline));
  }
  *direct_left_ -= got;
  deadline.progress();
  co_return got;
}

bool UpstreamBody::read_whole() const {
  if (parser_.is_done()) return true;
  if (parser_.chunked()) return false;
  const auto remaining = parser_.content_length_remaining();
  return remaining && connection_.buffer.size() >= *remaining;
}

bool reusable(const UpstreamConnection& connection, const ResponseParser& parser,
              const BodySource& body) {
  return body.done() && parser.keep_alive() && !parser.need_eof() &&
         connection.buffer.size() == 0 && !connection.stream.holds_input() &&
         connection.stream.next_layer().socket().is_open();
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, ForwardFailure>> forward_upstream(
    http::request_header<>& head, AgentBody& body, std::span<char> chunk,
    std::string_view forward_url, std::string_view match_url, std::string_view tunnel,
    UpstreamClient& client, bool offer_h2, const ForwardSettings& settings) {
  const bool websocket = is_websocket_upgrade(head, !body.done());
  const bool expect_continue =
      !body.done() && lists_token(head, http::field::expect, "100-continue");
  const bool te_trailers = lists_token(head, http::field::te, "trailers");
  if (websocket) {
    strip_hop_by_hop_keeping_websocket(head);
  } else {
    strip_hop_by_hop(head);
  }
  auto destination = route(forward_url, match_url, tunnel);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  const bool head_request = head.method() == http::verb::head;
  const bool may_retry = !websocket && body.done() && is_idempotent(head.method());
  auto deadline = head_deadline(settings.response_head);

  // An HTTP/2 upstream never sees a WebSocket handshake: those never arrive over HTTP/2.
  std::unique_ptr<UpstreamConnection> preconnected;
  if (offer_h2 && !websocket) {
    const auto fields = h2_request_fields(head, *destination, body.framing(), te_trailers);
    const H2Attempt attempt{fields, body, chunk, expect_continue};
    auto answered = co_await forward_h2(attempt, *destination, match_url, client, preconnected,
                                        deadline, settings);
    if (answered) co_return std::move(*answered);
  }

  auto request = outgoing_request(std::move(head), *destination, body.framing());
  for (bool retried = false;; retried = true) {
    Attempt attempt{request, body, chunk, websocket, expect_continue, may_retry, retried};
    auto sent =
        co_await send_request(attempt, *destination, client, preconnected, deadline, settings);
    if (sent.retry) continue;
    if (sent.failure) co_return answer_failure(match_url, *sent.failure);
    std::unique_ptr<ResponseParser> response;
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
    co_return accept_head(std::move(sent.connection), std::move(response), websocket, match_url,
                          client);
  }
}

}  // namespace tarnvale::server
