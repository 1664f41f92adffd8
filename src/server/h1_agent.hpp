#pragma once
// The HTTP/1.1 side of one exchange: AgentBody and AgentReply over the agent's TLS stream
// inside a tunnel, for the one request the connection is serving. The request body is read
// through the request's parser; the response is written through an H1Output of its own,
// framed from what the exchange says it will relay (its length, else chunks, or the end of
// the connection for an HTTP/1.0 agent).

#include <optional>
#include <span>

#include <boost/asio/ssl/stream.hpp>
#include "src/server/tls_stream.hpp"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "src/server/agent_stream.hpp"
#include "src/server/h1_output.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/prefixed_stream.hpp"

namespace tarnvale::server {

using TunnelStream = TlsStream<PrefixedStream>;

// tunnel_tcp: the TCP stream under a tunnel's TLS stream.
inline TimedStream& tunnel_tcp(TunnelStream& stream) noexcept {
  return stream.next_layer().next_layer();
}

// H1AgentBody: the body of the request `parser` has read the head of from `stream`
// (through `buffer`, which keeps what arrives beyond it for the next request).
class H1AgentBody final : public AgentBody {
 public:
  H1AgentBody(TunnelStream& stream, beast::flat_buffer& buffer, RequestParser& parser) noexcept
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  bool done() const override { return parser_.is_done(); }
  asio::awaitable<std::expected<std::size_t, RelayFailure>> read(std::span<char> into,
                                                                 DeadlineBody& deadline) override;
  http::fields& trailers() override { return parser_.trailers(); }
  BodyFraming framing() const override;
  asio::awaitable<void> send_continue(DeadlineBody& deadline) override;
  // watch_departure: reads what the agent sends into the buffer (a pipelined request stays
  // there for the connection to read next); false once the buffer is full.
  asio::awaitable<bool> watch_departure() override;
  void stop_watching() override;

 private:
  TunnelStream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool watching_ = false;
};

// H1AgentReply: the answer to the request `request` has read, on `stream`, whose byte
// counters stood at `at_start` before the request's head was read.
class H1AgentReply final : public AgentReply {
 public:
  H1AgentReply(TunnelStream& stream, const RequestParser& request, WireBytes at_start) noexcept
      : stream_(stream), request_(request), at_start_(at_start) {}

  asio::awaitable<std::expected<void, common::ProxyError>> write_head(
      http::response_header<>&& head, const ResponseFraming& framing, bool close,
      DeadlineBody& deadline) override;
  asio::awaitable<std::expected<void, common::ProxyError>> local_reply(
      http::response<http::string_body>&& response, bool close, DeadlineBody& deadline) override;
  WireBytes bytes() const override;

  bool carries_trailers() const override;
  asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece, bool last,
                                                           DeadlineBody& deadline) override;
  asio::awaitable<std::expected<void, RelayFailure>> write_trailers(
      const http::fields& trailers, DeadlineBody& deadline) override;

  // keeps_connection: the response written leaves the connection open for another request
  // (an HTTP/1.0 agent's body delimited by the end of the connection does not).
  bool keeps_connection() const noexcept { return keep_; }
  bool head_held() const override { return head_held_; }
  TimedStream* movable_connection() override { return &tunnel_tcp(stream_); }

 private:
  TunnelStream& stream_;
  const RequestParser& request_;
  WireBytes at_start_;
  http::response<http::empty_body> message_;  // the head, framed for the agent
  H1Output output_;
  bool keep_ = true;
  bool head_held_ = false;  // write_head deferred the head to the first piece
};

}  // namespace tarnvale::server
