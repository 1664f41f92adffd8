// The HTTP/1.1 session of one agent connection inside a tunnel: the TLS handshake with the
// tunnel's leaf, then request heads read one after another (the keep-alive loop), each
// refused by head_refusal or served by serve_exchange through an H1AgentBody and an
// H1AgentReply; closing; and the hand-over of a WebSocket the upstream accepted. It knows
// nothing of injection, forwarding or scrubbing.

#include <memory>
#include <utility>

#include <openssl/ssl.h>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/exchange.hpp"
#include "src/server/h1_agent.hpp"
#include "src/server/h2_session.hpp"
#include "src/server/headers.hpp"
#include "src/server/http_read.hpp"
#include "src/server/http_date.hpp"
#include "src/server/net_io.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_target.hpp"
#include "src/server/tls.hpp"
#include "src/server/tunnel.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using common::ProxyError;

// A read buffer grown past this by one large head is given back before the next request.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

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
  return peer_closed(ec) || ec == beast::error::timeout;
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
      : tls_(tls),
        target_(target),
        context_(context),
        target_host_(parse_connect_target(target.authority).host),
        buffer_(kHeadLimit) {}

  // requests: how many requests the tunnel answered.
  std::uint64_t requests() const noexcept { return requests_; }
  // end_reason: why run() ended (one of audit::tunnel_end).
  std::string_view end_reason() const noexcept { return end_reason_; }

  asio::awaitable<std::expected<void, ProxyError>> run() {
    for (;;) {
      if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
      // Between requests the tunnel holds no ciphertext buffers; the next read takes them.
      tls_.release_buffers();
      request_.emplace();
      request_->header_limit(kHeadLimit);
      request_->body_limit(boost::none);
      request_wire_ = wire_bytes(tls_.native_handle());
      tcp().expires_after(context_.durations.header_read);
      auto [ec, n] = co_await read_head(tls_, buffer_, *request_);
      if (ec) co_return co_await end_on_read_error(ec);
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
  TimedStream& tcp() noexcept { return tunnel_tcp(tls_); }

  // end_on_read_error: how a failed head read ends the tunnel: quietly when the agent left
  // or idled between requests, unanswered for HTTP/2, else with the refusal of the head.
  asio::awaitable<std::expected<void, ProxyError>> end_on_read_error(
      const boost::system::error_code& ec) {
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

  // serve_one: answers the request just read; true when the tunnel may read another.
  asio::awaitable<std::expected<bool, ProxyError>> serve_one() {
    const bool keep_alive = request_->keep_alive();
    ++requests_;
    H1AgentBody body(tls_, buffer_, *request_);
    H1AgentReply reply(tls_, *request_, request_wire_);
    const ExchangeScope scope{target_, target_host_, requests_};
    auto result = co_await serve_exchange(request_->get(), body, reply, context_, scope);
    if (result.failure) co_return std::unexpected(std::move(*result.failure));
    if (result.websocket) {
      co_await join_websocket(*result.websocket, scope, result.path);
      co_return false;
    }
    if (result.agent_left) co_return false;
    co_return keep_alive && !result.close && reply.keeps_connection() && request_->is_done();
  }

  // join_websocket: joins the agent's connection to `upstream` (its 101 written) until the
  // WebSocket ends, with a log line at each end and, when the decision log is on, a line
  // naming the request that opened it.
  asio::awaitable<void> join_websocket(UpstreamConnection& upstream, const ExchangeScope& scope,
                                       std::string_view path) {
    auto host = common::sanitize_for_log(target_.authority);
    common::log_line(core::concat("WebSocket to ", host, " opened"));
    auto started = Clock::now();
    auto end =
        co_await server::join_websocket(tls_, buffer_, upstream, context_.durations.websocket_idle,
                                        context_.durations.close_notify);
    auto lasted = whole_ms(Clock::now() - started);
    common::log_line(core::concat("WebSocket to ", host, " ended after ", lasted.count() / 1000,
                                  '.', (lasted.count() % 1000) / 100, " s: ", end.bytes_up,
                                  " bytes up, ", end.bytes_down, " bytes down (",
                                  common::sanitize_for_log(end.reason), ')'));
    if (!context_.audit) co_return;
    context_.audit->submit(audit::encode(
        audit::WebSocketRecord{core::concat(target_.connection, ".", scope.number), target_.client,
                               target_.agent, target_.host, target_.port, std::string(path),
                               end.ending, lasted, end.bytes_up, end.bytes_down}));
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
    if (tcp().socket().is_open())
      co_await send_close_notify(tls_, tcp(), context_.durations.close_notify);
    co_return std::expected<void, ProxyError>{};
  }

  TunnelStream& tls_;
  const TunnelTarget& target_;
  const TunnelContext& context_;
  const std::string target_host_;  // the authority's host part, for injection
  beast::flat_buffer buffer_;
  std::optional<RequestParser> request_;
  std::uint64_t requests_ = 0;
  std::string_view end_reason_ = audit::tunnel_end::kError;
  WireBytes request_wire_;
};

// TunnelEnd: what the tunnel's record says of how it ended.
struct TunnelEnd {
  std::string_view protocol;  // empty: the handshake never completed
  std::uint64_t requests = 0;
  std::string_view reason;
  std::string_view code;
  std::string_view goaway;
  std::string goaway_reason;
};

// log_tunnel_end: the tunnel's record, when the decision log is on.
void log_tunnel_end(const TunnelContext& context, const TunnelTarget& target, SSL* ssl,
                    Clock::time_point started, TunnelEnd end) {
  if (!context.audit) return;
  auto wire = wire_bytes(ssl);
  context.audit->submit(audit::encode(audit::TunnelRecord{
      std::to_string(target.connection), target.client, target.agent, target.host, target.port,
      end.protocol, end.requests, end.reason, end.code, end.goaway, std::move(end.goaway_reason),
      whole_ms(Clock::now() - started), wire.in, wire.out}));
}

// selected_h2: the handshake chose HTTP/2 by ALPN.
bool selected_h2(SSL* ssl) {
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &selected, &length);
  return std::string_view(reinterpret_cast<const char*>(selected), selected ? length : 0) ==
         kTunnelAlpnH2;
}

}  // namespace

TunnelTarget make_tunnel_target(std::string host, std::uint16_t port) {
  auto authority = tunnel_authority(host, port);
  return TunnelTarget{
      std::move(host), port, std::move(authority), 0, {}, std::string(agents::kSeedAgentName)};
}

asio::awaitable<std::expected<void, ProxyError>> serve_tunnel(
    asio::ip::tcp::socket socket, core::Bytes early_bytes, TunnelTarget target,
    std::shared_ptr<const ca::CertifiedKey> leaf, std::shared_ptr<const TunnelContext> context) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  TunnelStream tls(PrefixedStream(TimedStream(std::move(socket)), std::move(early_bytes)),
                   *context->server_tls);
  if (auto installed = leaf->install_on(tls.native_handle()); !installed) {
    co_return std::unexpected(ProxyError::connection("MITM handshake: " + installed.error()));
  }
  auto& tcp = tunnel_tcp(tls);
  const auto started = Clock::now();
  tcp.expires_after(context->durations.handshake);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec) {
    log_tunnel_end(
        *context, target, tls.native_handle(), started,
        TunnelEnd{{}, 0, audit::tunnel_end::kHandshake, common::codes::kConnection, {}, {}});
    if (ec == beast::error::timeout) {
      co_return std::unexpected(ProxyError::connection("MITM handshake timed out"));
    }
    co_return std::unexpected(ProxyError::connection("MITM handshake: " + ec.message()));
  }

  if (selected_h2(tls.native_handle())) {
    H2SessionEnd end;
    auto outcome = co_await serve_h2_session(tls, target, *context, end);
    log_tunnel_end(*context, target, tls.native_handle(), started,
                   TunnelEnd{kTunnelAlpnH2, end.requests, end.reason,
                             outcome ? std::string_view() : outcome.error().code, end.goaway,
                             std::move(end.goaway_reason)});
    co_return outcome;
  }
  Session session(tls, target, *context);
  auto outcome = co_await session.run();
  log_tunnel_end(*context, target, tls.native_handle(), started,
                 TunnelEnd{kTunnelAlpn,
                           session.requests(),
                           session.end_reason(),
                           outcome ? std::string_view() : outcome.error().code,
                           {},
                           {}});
  co_return outcome;
}

}  // namespace tarnvale::server
