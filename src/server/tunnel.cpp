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
#include "src/server/error_response.hpp"
#include "src/server/headers.hpp"
#include "src/server/http_date.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_target.hpp"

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

class Session {
 public:
  Session(TunnelStream& tls, const TunnelTarget& target, const TunnelContext& context)
      : tls_(tls), context_(context), buffer_(kHeadLimit) {
    state_.authority = target.authority;
    state_.target_host = parse_connect_target(target.authority).host;
  }

  asio::awaitable<std::expected<void, ProxyError>> run() {
    for (;;) {
      if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
      request_.emplace();
      request_->header_limit(kHeadLimit);
      request_->body_limit(boost::none);
      tcp().expires_after(context_.durations.header_read);
      auto [ec, n] = co_await http::async_read_header(tls_, buffer_, *request_, kUseTuple);
      if (ec) {
        if (!request_->got_some() && buffer_.size() == 0 && end_of_conversation(ec)) {
          co_return co_await close();
        }
        if (starts_with_http2_preface(buffer_)) {
          co_await close();
          co_return std::unexpected(tunnel_error(kHttp2Refused));
        }
        if (is_head_too_large(ec)) co_return co_await refuse(431, ec.message());
        if (is_parse_error(ec)) co_return co_await refuse(400, ec.message());
        co_return std::unexpected(tunnel_error(io_text(ec)));
      }
      auto& head = request_->get();
      if (head.version() != 10 && head.version() != 11) {
        co_return co_await refuse(505, "unsupported HTTP version");
      }
      if (field_lines(head) > kMaxHeaderLines) {
        co_return co_await refuse(431, "more than 100 header lines");
      }
      if (auto framing = framing_error(head); !framing.empty()) {
        co_return co_await refuse(400, core::concat("ambiguous request framing: ", framing));
      }
      if (auto refusal = request_head_refusal(head); !refusal.empty()) {
        co_return co_await refuse(400, std::string(refusal));
      }
      auto served = co_await serve_one();
      if (!served) co_return std::unexpected(std::move(served.error()));
      if (!*served) co_return co_await close();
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
    auto chunk = std::make_unique_for_overwrite<char[]>(kRelayChunkSize);
    const std::span<char> relay_chunk(chunk.get(), kRelayChunkSize);
    IncomingRequest request{tls_, buffer_, *request_, relay_chunk};
    auto response = co_await handle_request(request, state_, context_);

    bool keep = keep_alive;
    if (auto* error = std::get_if<http::response<http::string_body>>(&response)) {
      auto written = co_await write_error_response(*error, keep);
      if (!written) co_return std::unexpected(std::move(written.error()));
    } else {
      auto& upstream = std::get<UpstreamResponse>(response);
      if (upstream.upgrade == UpgradeOutcome::kAccepted) {
        auto joined = co_await relay_websocket(upstream);
        if (!joined) co_return std::unexpected(std::move(joined.error()));
        co_return false;
      }
      if (upstream.upgrade == UpgradeOutcome::kRefused) keep = false;
      auto written =
          co_await relay_response(upstream, client_version, head_request, relay_chunk, keep);
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
    co_return keep&& request_body_complete(*request_);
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
  asio::awaitable<std::expected<void, ProxyError>> relay_response(UpstreamResponse& upstream,
                                                                  unsigned client_version,
                                                                  bool head_request,
                                                                  std::span<char> relay_chunk,
                                                                  bool& keep_alive) {
    auto& parser = upstream.parser;
    auto& response = parser.get();
    unsigned status = response.result_int();
    const bool bodyless = head_request || status == 204 || status == 304;
    // The agent's copy is framed from what the proxy reads: the upstream's length, else
    // chunks (or the end of the connection for an HTTP/1.0 agent).
    if (!bodyless) {
      if (auto length = parser.content_length(); length && !parser.chunked()) {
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
      auto relayed = co_await relay_body(connection.stream, connection.tcp(), connection.buffer,
                                         parser, tls_, tcp(), serializer, relay_chunk, deadline);
      if (!relayed) co_return std::unexpected(tunnel_error(relayed.error().text));
    }
    if (reusable(*upstream.connection, parser)) {
      context_.upstream->release(std::move(upstream.connection));
    }
    co_return std::expected<void, ProxyError>{};
  }

  // relay_websocket: writes the upstream's 101 to the agent and joins the two connections
  // until the WebSocket ends, with a log line at each end.
  asio::awaitable<std::expected<void, ProxyError>> relay_websocket(UpstreamResponse& upstream) {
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
    co_return std::expected<void, ProxyError>{};
  }

  // refuse: answers a head the tunnel will not serve with `status` and an empty body, then
  // ends the tunnel with `reason`.
  asio::awaitable<std::expected<void, ProxyError>> refuse(unsigned status, std::string reason) {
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
  const TunnelContext& context_;
  TunnelState state_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> request_;
};

}  // namespace

TunnelTarget make_tunnel_target(std::string host, std::uint16_t port) {
  auto authority = tunnel_authority(host, port);
  return TunnelTarget{std::move(host), port, std::move(authority)};
}

asio::awaitable<TunnelResponse> handle_request(IncomingRequest& request, TunnelState& tunnel,
                                               const TunnelContext& context) {
  auto& head = request.parser.get();
  if (auto host = host_to_check(head); host && !host_matches(*host, tunnel.authority)) {
    common::log_line(core::concat(common::codes::kUpstream, ": request Host ",
                                  common::sanitize_for_log(parse_connect_target(*host).host),
                                  " does not match CONNECT target ",
                                  common::sanitize_for_log(tunnel.authority)));
    co_return error_response(
        http::status::bad_gateway,
        core::concat(common::codes::kUpstream, ": request Host does not match CONNECT target"));
  }
  build_request_urls(tunnel.authority, head.target(), tunnel.forward_url, tunnel.match_url);
  auto injected = co_await context.inject(head, tunnel.target_host, tunnel.match_url);
  if (!injected) {
    auto text = common::sanitize_for_log(
        core::concat(injected.error().code, ": ", injected.error().detail));
    common::log_line(
        core::concat(text, ": injection failed for ", common::sanitize_for_log(tunnel.match_url)));
    co_return error_response(http::status::bad_gateway, text);
  }
  co_return co_await forward_upstream(request, tunnel.forward_url, tunnel.match_url,
                                      tunnel.authority, *context.upstream, tunnel.response,
                                      context.durations.forward);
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
  tcp.expires_after(context->durations.handshake);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec == beast::error::timeout) {
    co_return std::unexpected(ProxyError::connection("MITM handshake timed out"));
  }
  if (ec) co_return std::unexpected(ProxyError::connection("MITM handshake: " + ec.message()));

  Session session(tls, target, *context);
  co_return co_await session.run();
}

}  // namespace tarnvale::server
