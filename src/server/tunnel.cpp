#include "src/server/tunnel.hpp"

#include <memory>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/error_response.hpp"
#include "src/server/headers.hpp"
#include "src/server/http_date.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_target.hpp"
#include "src/server/response_scrub.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using common::ProxyError;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A read buffer grown past this by one large head is given back before the next request.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

ProxyError tunnel_error(std::string_view text) {
  return ProxyError::connection(core::concat("serve tunnel: ", text));
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// starts_with_http2_preface: the agent opened with the HTTP/2 connection preface, which
// the HTTP/1.1 parser refuses at its version; such an agent gets no answer at all.
bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0\r\n";
  auto data = buffer.data();
  std::string_view received(static_cast<const char*>(data.data()), data.size());
  return received.starts_with(kPrefaceLine);
}

constexpr std::string_view kHttp2Refused =
    "HTTP/2 connection preface received; only HTTP/1.1 is served";

// end_of_conversation: the agent left or stayed silent between requests.
bool end_of_conversation(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset;
}

// is_parse_error: the head was refused by the parser (not cut short by the agent).
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool is_head_too_large(const boost::system::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// carries_body: a final response with this status, to a request with this method, has a
// body to relay.
bool carries_body(unsigned status, bool head_request) {
  return !head_request && status >= 200 && status != 204 && status != 304;
}

std::chrono::milliseconds whole_ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

class Session {
 public:
  Session(TunnelStream& tls, const TunnelTarget& target, const TunnelContext& context)
      : tls_(tls), target_(target), context_(context), buffer_(kHeadLimit) {
    state_.authority = target.authority;
    state_.target_host = parse_connect_target(target.authority).host;
  }

  // requests: how many requests the tunnel answered.
  std::uint64_t requests() const noexcept { return requests_; }
  // end_reason: why run() ended (one of audit::tunnel_end).
  std::string_view end_reason() const noexcept { return end_reason_; }

  asio::awaitable<std::expected<void, ProxyError>> run() {
    for (;;) {
      if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
      request_.emplace();
      request_->header_limit(kHeadLimit);
      request_->body_limit(boost::none);
      request_wire_ = wire_bytes(tls_.native_handle());
      tcp().expires_after(context_.durations.header_read);
      auto [ec, n] = co_await http::async_read_header(tls_, buffer_, *request_, kUseTuple);
      if (ec) {
        if (!request_->got_some() && buffer_.size() == 0 && end_of_conversation(ec)) {
          end_reason_ =
              ec == beast::error::timeout ? audit::tunnel_end::kIdle : audit::tunnel_end::kClosed;
          co_return co_await close();
        }
        if (starts_with_http2_preface(buffer_)) {
          end_reason_ = audit::tunnel_end::kRefused;
          co_await close();
          co_return std::unexpected(tunnel_error(kHttp2Refused));
        }
        if (is_head_too_large(ec)) co_return co_await refuse(431, ec.message());
        if (is_parse_error(ec)) co_return co_await refuse(400, ec.message());
        co_return std::unexpected(tunnel_error(io_text(ec)));
      }
      if (auto refusal = head_refusal(request_->get())) {
        co_return co_await refuse(refusal->status, std::move(refusal->reason));
      }
      auto served = co_await serve_one();
      if (!served) co_return std::unexpected(std::move(served.error()));
      if (!*served) {
        end_reason_ = audit::tunnel_end::kClosed;
        co_return co_await close();
      }
    }
  }

 private:
  beast::tcp_stream& tcp() noexcept { return tls_.next_layer().next_layer(); }

  // serve_one: answers the request just read; true when the tunnel may read another. The
  // relay chunk lives for one exchange only, so a tunnel waiting for its next request holds
  // no body buffer.
  asio::awaitable<std::expected<bool, ProxyError>> serve_one() {
    auto& head = request_->get();
    const bool keep_alive = request_->keep_alive();
    const unsigned client_version = head.version();
    const bool head_request = head.method() == http::verb::head;
    // Taken before forwarding, which strips the upgrade headers.
    const bool websocket = is_websocket_upgrade(*request_);
    auto chunk = std::make_unique_for_overwrite<char[]>(kRelayChunkSize);
    const std::span<char> relay_chunk(chunk.get(), kRelayChunkSize);
    IncomingRequest request{tls_, buffer_, *request_, relay_chunk};
    ++requests_;
    const auto started = Clock::now();
    // Taken before forwarding, which rewrites the target.
    std::optional<audit::RequestRecord> record;
    if (context_.audit) record = start_record(head);
    RequestDecision decided;
    auto response = co_await handle_request(request, state_, context_, decided);
    if (auto* upstream = std::get_if<UpstreamResponse>(&response); upstream && record) {
      record->ttfb = whole_ms(Clock::now() - started);
      record->upstream = peer_text(upstream->connection->tcp().socket());
    }
    // The values written into the request stay with it until its response is clean of them.
    std::optional<ResponseScrub> scrub;
    if (!decided.values.empty()) {
      scrub.emplace(decided.values);
      if (auto refusal = clean_response_head(response, *scrub, head_request, decided)) {
        response = std::move(*refusal);
      }
    }

    if (std::holds_alternative<AgentLeft>(response)) {
      // Nobody is left to answer: the record keeps status 0, and the tunnel ends.
      note_scrubbed(scrub, decided, record);
      if (record) finish_record(*record, std::move(decided), started);
      co_return false;
    }
    // A WebSocket handshake that did not succeed, whoever answered it, ends the tunnel: the
    // agent may already have sent frames, which must not be read as requests.
    bool keep = keep_alive && !websocket;
    std::expected<void, ProxyError> written;
    if (auto* error = std::get_if<http::response<http::string_body>>(&response)) {
      if (record) record->status = error->result_int();
      written = co_await write_error_response(*error, keep);
    } else {
      auto& upstream = std::get<UpstreamResponse>(response);
      if (record) record->status = upstream.parser.get().result_int();
      if (upstream.upgrade == UpgradeOutcome::kAccepted) {
        // The request's line is written when the handshake is answered; the session after
        // it is the WebSocket's own.
        note_scrubbed(scrub, decided, record);
        if (record) finish_record(*record, std::move(decided), started);
        auto joined = co_await relay_websocket(upstream, record ? &*record : nullptr);
        if (!joined) co_return std::unexpected(std::move(joined.error()));
        co_return false;
      }
      written = co_await relay_response(upstream, client_version, head_request, relay_chunk,
                                        scrub ? &*scrub : nullptr, keep);
    }
    if (!written && decided.decision == audit::Decision::kForwarded) {
      decided.decision = audit::Decision::kFailed;
      decided.code = written.error().code;
    }
    note_scrubbed(scrub, decided, record);
    if (record) finish_record(*record, std::move(decided), started);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return keep&& request_body_complete(*request_);
  }

  // clean_response_head: cleans the head of an upstream response in `response` of the
  // values written into its request; when that cannot be done, the 502 that replaces it,
  // with its log line and decision.
  std::optional<http::response<http::string_body>> clean_response_head(
      TunnelResponse& response, ResponseScrub& scrub, bool head_request,
      RequestDecision& decided) const {
    auto* upstream = std::get_if<UpstreamResponse>(&response);
    if (upstream == nullptr) return std::nullopt;
    auto& head = upstream->parser.get();
    const bool has_body = upstream->upgrade != UpgradeOutcome::kAccepted &&
                          carries_body(head.result_int(), head_request);
    auto cleaned = scrub.clean_head(head, has_body);
    if (cleaned) return std::nullopt;
    auto text =
        common::sanitize_for_log(core::concat(cleaned.error().code, ": ", cleaned.error().detail));
    common::log_line(core::concat(text, ": upstream ", common::sanitize_for_log(state_.match_url),
                                  "; nothing of the response body was relayed"));
    decided.decision = audit::Decision::kFailed;
    decided.code = cleaned.error().code;
    return error_response(http::status::bad_gateway, text);
  }

  // note_scrubbed: for a request that received a secret, the line that tells which
  // secrets its response carried back (names and counts only) and the record's count. A
  // response refused for want of scanning reached the agent as a 502 only.
  void note_scrubbed(const std::optional<ResponseScrub>& scrub, const RequestDecision& decided,
                     std::optional<audit::RequestRecord>& record) const {
    if (!scrub) return;
    const bool relayed = decided.code != common::codes::kResponseUnscannable;
    if (record) record->scrubbed = relayed ? scrub->replacements() : 0;
    if (relayed) log_scrubbed(*scrub);
  }

  void log_scrubbed(const ResponseScrub& scrub) const {
    const auto replaced = scrub.replacements();
    if (replaced == 0) return;
    std::string names;
    for (const auto& name : scrub.matched_names()) {
      names += core::concat(names.empty() ? "" : ", ", name);
    }
    common::log_line(
        core::concat(common::codes::kSecretsScrubbed, ": response from ",
                     common::sanitize_for_log(state_.authority), " carried ", replaced,
                     replaced == 1 ? " injected value" : " injected values",
                     ", replaced by their references: ", common::sanitize_for_log(names)));
  }

  audit::RequestRecord start_record(const http::request_header<>& head) const {
    audit::RequestRecord record;
    record.id = core::concat(target_.connection, ".", requests_);
    record.client = target_.client;
    record.method = std::string(head.method_string());
    record.host = target_.host;
    record.port = target_.port;
    record.path = logged_path(head.target());
    return record;
  }

  void finish_record(audit::RequestRecord& record, RequestDecision decided,
                     Clock::time_point started) {
    record.decision = decided.decision;
    record.code = decided.code;
    record.injected = injected_credentials(decided.injected);
    record.vault = whole_ms(decided.vault);
    record.total = whole_ms(Clock::now() - started);
    auto wire = wire_bytes(tls_.native_handle());
    record.bytes_up = wire.in - request_wire_.in;
    record.bytes_down = wire.out - request_wire_.out;
    context_.audit->submit(audit::encode(record));
  }

  asio::awaitable<std::expected<void, ProxyError>> write_error_response(
      http::response<http::string_body>& response, bool keep_alive) {
    // A request body that stalled past its deadline has closed the agent's connection
    // already; the failure has been logged and there is no one left to answer.
    if (!tcp().socket().is_open()) co_return std::expected<void, ProxyError>{};
    response.version(11);
    response.keep_alive(keep_alive && request_body_complete(*request_));
    response.set(http::field::date, http_date());
    response.prepare_payload();
    DeadlineBody deadline(context_.durations.forward.body);
    deadline.arm(tcp());
    auto [ec, n] = co_await http::async_write(tls_, response, kUseTuple);
    if (ec) co_return std::unexpected(tunnel_error(core::concat("write response: ", io_text(ec))));
    co_return std::expected<void, ProxyError>{};
  }

  // relay_response: writes the upstream head and streams its body; the connection goes
  // back to the pool only when the response was read whole. `keep_alive` is cleared when
  // the body can only be delimited by closing the connection.
  asio::awaitable<std::expected<void, ProxyError>> relay_response(
      UpstreamResponse& upstream, unsigned client_version, bool head_request,
      std::span<char> relay_chunk, ResponseScrub* scrub, bool& keep_alive) {
    auto& parser = upstream.parser;
    auto& response = parser.get();
    const bool bodyless = !carries_body(response.result_int(), head_request);
    // The agent's copy is framed from what the proxy reads: the upstream's length (unless
    // cleaning may change it), else chunks (or the end of the connection for an HTTP/1.0
    // agent).
    if (!bodyless) {
      if (auto length = parser.content_length(); length && !parser.chunked() && !scrub) {
        response.content_length(*length);
      } else if (client_version == 11) {
        response.chunked(true);
      } else {
        response.content_length(boost::none);
        keep_alive = false;
      }
    }
    response.version(11);
    response.keep_alive(keep_alive);
    if (response.find(http::field::date) == response.end()) {
      response.set(http::field::date, http_date());
    }

    http::response_serializer<http::buffer_body> serializer(response);
    DeadlineBody deadline(context_.durations.forward.body);
    deadline.arm(tcp());
    auto [ec, n] = co_await http::async_write_header(tls_, serializer, kUseTuple);
    if (ec) co_return std::unexpected(tunnel_error(core::concat("write response: ", io_text(ec))));
    if (!bodyless) {
      auto& connection = *upstream.connection;
      // Not one conditional expression: g++ 12 destroys temporaries of a co_await inside
      // one twice.
      std::expected<void, RelayFailure> relayed;
      if (scrub) {
        relayed = co_await relay_clean_body(connection, parser, tls_, serializer, relay_chunk,
                                            deadline, *scrub);
      } else {
        relayed = co_await relay_body(connection.stream, connection.tcp(), connection.buffer,
                                      parser, tls_, tcp(), serializer, relay_chunk, deadline);
      }
      if (!relayed) co_return std::unexpected(tunnel_error(relayed.error().text));
    }
    if (reusable(*upstream.connection, parser)) {
      context_.upstream->release(std::move(upstream.connection));
    }
    co_return std::expected<void, ProxyError>{};
  }

  // relay_websocket: writes the upstream's 101 to the agent and joins the two connections
  // until the WebSocket ends, with a log line at each end and, when `opened_by` (the
  // request's record) is given, a decision-log line at its end.
  asio::awaitable<std::expected<void, ProxyError>> relay_websocket(
      UpstreamResponse& upstream, const audit::RequestRecord* opened_by) {
    auto& response = upstream.parser.get();
    response.version(11);
    http::response_serializer<http::buffer_body> serializer(response);
    tcp().expires_after(context_.durations.websocket_idle);
    auto [ec, n] = co_await http::async_write_header(tls_, serializer, kUseTuple);
    if (ec) co_return std::unexpected(tunnel_error(core::concat("write response: ", io_text(ec))));
    auto host = common::sanitize_for_log(state_.authority);
    common::log_line(core::concat("WebSocket to ", host, " opened"));
    auto started = Clock::now();
    auto end =
        co_await join_websocket(tls_, buffer_, *upstream.connection,
                                context_.durations.websocket_idle, context_.durations.close_notify);
    auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    common::log_line(core::concat("WebSocket to ", host, " ended after ", lasted.count() / 1000,
                                  '.', (lasted.count() % 1000) / 100, " s: ", end.bytes_up,
                                  " bytes up, ", end.bytes_down, " bytes down (",
                                  common::sanitize_for_log(end.reason), ')'));
    if (opened_by) {
      context_.audit->submit(audit::encode(audit::WebSocketRecord{
          opened_by->id, opened_by->client, opened_by->host, opened_by->port, opened_by->path,
          end.ending, lasted, end.bytes_up, end.bytes_down}));
    }
    co_return std::expected<void, ProxyError>{};
  }

  // refuse: answers a head the tunnel will not serve with `status` and an empty body, then
  // ends the tunnel with `reason`.
  asio::awaitable<std::expected<void, ProxyError>> refuse(unsigned status, std::string reason) {
    end_reason_ = audit::tunnel_end::kRefused;
    http::response<http::empty_body> response{static_cast<http::status>(status), 11};
    response.keep_alive(false);
    response.set(http::field::date, http_date());
    response.prepare_payload();
    tcp().expires_after(context_.durations.close_notify);
    co_await http::async_write(tls_, response, kUseTuple);
    co_await close();
    co_return std::unexpected(tunnel_error(reason));
  }

  // close: hands the agent a close_notify without waiting for its own, within a short
  // limit; the connection is closed when the tunnel's task ends.
  asio::awaitable<std::expected<void, ProxyError>> close() {
    if (tcp().socket().is_open()) {
      SSL* ssl = tls_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      tcp().expires_after(context_.durations.close_notify);
      co_await tls_.async_shutdown(kUseTuple);
    }
    co_return std::expected<void, ProxyError>{};
  }

  TunnelStream& tls_;
  const TunnelTarget& target_;
  const TunnelContext& context_;
  TunnelState state_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> request_;
  std::uint64_t requests_ = 0;
  std::string_view end_reason_ = audit::tunnel_end::kError;
  WireBytes request_wire_;
};

// log_tunnel_end: the tunnel's record, when the decision log is on.
void log_tunnel_end(const TunnelContext& context, const TunnelTarget& target, SSL* ssl,
                    Clock::time_point started, std::uint64_t requests, std::string_view reason,
                    std::string_view code) {
  if (!context.audit) return;
  auto wire = wire_bytes(ssl);
  context.audit->submit(audit::encode(audit::TunnelRecord{
      std::to_string(target.connection), target.client, target.host, target.port, requests, reason,
      code, whole_ms(Clock::now() - started), wire.in, wire.out}));
}

}  // namespace

TunnelTarget make_tunnel_target(std::string host, std::uint16_t port) {
  auto authority = tunnel_authority(host, port);
  return TunnelTarget{std::move(host), port, std::move(authority), 0, {}};
}

asio::awaitable<TunnelResponse> handle_request(IncomingRequest& request, TunnelState& tunnel,
                                               const TunnelContext& context,
                                               RequestDecision& decided) {
  auto& head = request.parser.get();
  if (auto host = host_to_check(head); host && !host_matches(*host, tunnel.authority)) {
    decided.decision = audit::Decision::kRefused;
    decided.code = common::codes::kUpstream;
    common::log_line(core::concat(
        common::codes::kUpstream, ": request Host ",
        common::sanitize_for_log(parse_connect_target(hide_userinfo(*host)).host),
        " does not match CONNECT target ", common::sanitize_for_log(tunnel.authority)));
    co_return error_response(
        http::status::bad_gateway,
        core::concat(common::codes::kUpstream, ": request Host does not match CONNECT target"));
  }
  build_request_urls(tunnel.authority, head.target(), tunnel.forward_url, tunnel.match_url);
  const auto injecting = Clock::now();
  auto injected = co_await context.inject(head, tunnel.target_host, tunnel.match_url);
  decided.vault = Clock::now() - injecting;
  if (!injected) {
    // A vault that could not be asked is a failure; every other refusal is a decision.
    decided.code = injected.error().code;
    decided.decision = decided.code == common::codes::kVaultExchange ? audit::Decision::kFailed
                                                                     : audit::Decision::kRefused;
    auto text = common::sanitize_for_log(
        core::concat(injected.error().code, ": ", injected.error().detail));
    common::log_line(
        core::concat(text, ": injection failed for ", common::sanitize_for_log(tunnel.match_url)));
    co_return error_response(http::status::bad_gateway, text);
  }
  decided.injected = std::move(injected->injections);
  decided.values = std::move(injected->values);
  // A response that must be searched for the secret had better not arrive compressed.
  if (!decided.values.empty()) head.set(http::field::accept_encoding, "identity");
  auto response =
      co_await forward_upstream(request, tunnel.forward_url, tunnel.match_url, tunnel.authority,
                                *context.upstream, tunnel.response, context.durations.forward);
  if (std::holds_alternative<http::response<http::string_body>>(response)) {
    decided.decision = audit::Decision::kFailed;
    decided.code = common::codes::kUpstream;
  } else if (std::holds_alternative<AgentLeft>(response)) {
    decided.decision = audit::Decision::kFailed;
    decided.code = common::codes::kConnection;
  }
  co_return response;
}

asio::awaitable<std::expected<void, ProxyError>> serve_tunnel(
    asio::ip::tcp::socket socket, core::Bytes early_bytes, TunnelTarget target,
    std::shared_ptr<const ca::CertifiedKey> leaf, std::shared_ptr<const TunnelContext> context) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  TunnelStream tls(PrefixedStream(beast::tcp_stream(std::move(socket)), std::move(early_bytes)),
                   *context->server_tls);
  if (auto installed = leaf->install_on(tls.native_handle()); !installed) {
    co_return std::unexpected(ProxyError::connection("MITM handshake: " + installed.error()));
  }
  auto& tcp = tls.next_layer().next_layer();
  const auto started = Clock::now();
  tcp.expires_after(context->durations.handshake);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec) {
    log_tunnel_end(*context, target, tls.native_handle(), started, 0, audit::tunnel_end::kHandshake,
                   common::codes::kConnection);
    if (ec == beast::error::timeout) {
      co_return std::unexpected(ProxyError::connection("MITM handshake timed out"));
    }
    co_return std::unexpected(ProxyError::connection("MITM handshake: " + ec.message()));
  }

  Session session(tls, target, *context);
  auto outcome = co_await session.run();
  log_tunnel_end(*context, target, tls.native_handle(), started, session.requests(),
                 session.end_reason(), outcome ? std::string_view() : outcome.error().code);
  co_return outcome;
}

}  // namespace tarnvale::server
