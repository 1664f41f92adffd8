#include "src/server/h1_agent.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "libs/core/text.hpp"
#include "src/server/http_date.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The most bytes one read of the agent's connection takes while its response is awaited.
constexpr std::size_t kWatchReadSize = 4096;

}  // namespace

asio::awaitable<std::expected<std::size_t, RelayFailure>> H1AgentBody::read(
    std::span<char> into, DeadlineBody& deadline) {
  // Hands on the step's own awaitable: a piece costs no coroutine frame of its own.
  return read_body_piece(stream_, tunnel_tcp(stream_), buffer_, parser_, into, deadline);
}

BodyFraming H1AgentBody::framing() const {
  BodyFraming framing{parser_.chunked(), std::nullopt};
  if (auto length = parser_.content_length(); length && !framing.chunked) framing.length = *length;
  return framing;
}

asio::awaitable<void> H1AgentBody::send_continue(DeadlineBody& deadline) {
  deadline.arm(tunnel_tcp(stream_));
  co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
}

asio::awaitable<bool> H1AgentBody::watch_departure() {
  watching_ = true;
  tunnel_tcp(stream_).expires_never();
  while (watching_) {
    const auto room = buffer_.max_size() - buffer_.size();
    if (room == 0) break;
    if (!stream_.holds_input() && !stream_.next_layer().holds_early_bytes()) {
      // Nothing is held above the socket: wait until it has something (bytes, its end, an
      // error) before reading through TLS. Most watches end before that, and the wait costs
      // no pass through the stream's layers. It is a peek of one byte rather than a wait
      // for readiness: the peek is one non-blocking receive, where a readiness wait
      // re-registers the socket with epoll under epoll's lock.
      char peeked = 0;
      auto [waited, ignored] = co_await tunnel_tcp(stream_).socket().async_receive(
          asio::buffer(&peeked, 1), asio::socket_base::message_peek, kUseTuple);
      if (!watching_) co_return false;
      if (waited) {
        watching_ = false;
        co_return true;
      }
    }
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(std::min(room, kWatchReadSize)),
                                                    kUseTuple);
    buffer_.commit(n);
    if (!watching_) co_return false;
    if (ec) {
      watching_ = false;
      co_return true;
    }
  }
  watching_ = false;
  co_return false;
}

void H1AgentBody::stop_watching() {
  if (!watching_) return;
  watching_ = false;
  tunnel_tcp(stream_).cancel();
}

asio::awaitable<std::expected<void, common::ProxyError>> H1AgentReply::write_head(
    http::response_header<>&& head, const ResponseFraming& framing, bool close,
    DeadlineBody& deadline) {
  message_.base() = std::move(head);
  if (!framing.switching_protocols) {
    keep_ = request_.keep_alive() && !close;
    if (!framing.has_body) {
      // The head describes a body that is not sent (HEAD, 204, 304): left as it came.
    } else if (framing.length) {
      message_.content_length(*framing.length);
    } else if (request_.get().version() == 11) {
      message_.chunked(true);
    } else {
      message_.content_length(boost::none);
      keep_ = false;
    }
    message_.version(11);
    message_.keep_alive(keep_);
    if (message_.find(http::field::date) == message_.end()) {
      message_.set(http::field::date, http_date());
    }
  }
  message_.version(11);
  output_.start(message_.base(), message_.chunked());
  // A body already at hand follows at once: the head goes out in front of its first piece,
  // one record and one send for a small response instead of two.
  if (framing.has_body && framing.body_read_whole && !framing.switching_protocols) {
    head_held_ = true;
    co_return std::expected<void, common::ProxyError>{};
  }
  deadline.arm(tunnel_tcp(stream_));
  auto [ec, n] =
      co_await asio::async_write(stream_, output_.next({}, true), kWholeWrites, kUseTuple);
  if (ec) co_return std::unexpected(tunnel_error(core::concat("write response: ", io_text(ec))));
  co_return std::expected<void, common::ProxyError>{};
}

asio::awaitable<std::expected<void, common::ProxyError>> H1AgentReply::local_reply(
    http::response<http::string_body>&& response, bool close, DeadlineBody& deadline) {
  // A request body that stalled past its deadline has closed the agent's connection
  // already; the failure has been logged and there is no one left to answer.
  if (!tunnel_tcp(stream_).socket().is_open()) co_return std::expected<void, common::ProxyError>{};
  keep_ = request_.keep_alive() && !close && request_.is_done();
  response.version(11);
  response.keep_alive(keep_);
  response.set(http::field::date, http_date());
  response.prepare_payload();
  deadline.arm(tunnel_tcp(stream_));
  auto [ec, n] = co_await http::async_write(stream_, response, kUseTuple);
  if (ec) co_return std::unexpected(tunnel_error(core::concat("write response: ", io_text(ec))));
  co_return std::expected<void, common::ProxyError>{};
}

WireBytes H1AgentReply::bytes() const {
  auto now = wire_bytes(stream_.native_handle());
  return WireBytes{now.in - at_start_.in, now.out - at_start_.out};
}

bool H1AgentReply::carries_trailers() const { return output_.started() && output_.chunked(); }

asio::awaitable<std::expected<void, RelayFailure>> H1AgentReply::write(std::span<const char> piece,
                                                                       bool last,
                                                                       DeadlineBody& deadline) {
  head_held_ = false;
  // Hands on the step's own awaitable: a piece costs no coroutine frame of its own.
  return write_body_piece(stream_, tunnel_tcp(stream_), output_, piece, !last, deadline);
}

asio::awaitable<std::expected<void, RelayFailure>> H1AgentReply::write_trailers(
    const http::fields& trailers, DeadlineBody& deadline) {
  head_held_ = false;
  return write_last_chunk(stream_, tunnel_tcp(stream_), output_, trailers, false, deadline);
}

}  // namespace tarnvale::server
