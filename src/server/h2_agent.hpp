#pragma once
// The HTTP/2 side of one exchange: AgentBody and AgentReply of one stream of an agent's
// HTTP/2 connection (h2_session.cpp). Everything here runs on the connection's strand; the
// session's nghttp2 callbacks fill the stream's state and wake its waiters, and these
// objects drive nghttp2 for the stream (consuming flow-control windows, submitting frames)
// and wake the session's writer.
//
// Flow control is the back-pressure in both directions. The request body is queued as its
// DATA arrives and its window is given back (nghttp2_session_consume) only once the
// exchange has read the bytes, so no more than the stream's window is ever queued. That
// window is small (kInitialStreamWindow) until the exchange first reads, and only then
// opens wide (kStreamWindow): a stream whose exchange waits for room to hold its body
// (HeldBudget) holds little of the connection's window meanwhile, so the streams that do
// read can always go on. A piece
// of the response body is handed to nghttp2's data provider and the write waits until
// nghttp2 has taken it into DATA frames, which it does only while the agent's window is
// open: a slow agent slows the exchange, and the exchange the upstream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/server/agent_stream.hpp"
#include "src/server/h2_head.hpp"
#include "src/server/held_budget.hpp"

namespace tarnvale::server {

// StreamSignal: wakes the one coroutine of a connection's strand that waits on it. A
// notification with no waiter is lost, so a waiter checks its condition before each wait
// (nothing else runs on the strand between the check and the wait).
class StreamSignal {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StreamSignal(const asio::any_io_executor& executor) : timer_(executor) {}
  // notify: ends the wait in progress, if any.
  void notify() { timer_.cancel(); }
  // wait_until: until notified or `deadline` passes, whichever is first.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

 private:
  asio::steady_timer timer_;
};

struct H2AgentStream;

// H2AgentBody: the request body of `stream`, from its queued DATA.
class H2AgentBody final : public AgentBody {
 public:
  explicit H2AgentBody(H2AgentStream& stream) noexcept : stream_(stream) {}

  bool done() const override;
  // read: takes queued bytes (giving their window back), or waits on the stream's signal
  // within `deadline`. Fails with "read body: stream reset" once the stream or the
  // connection has gone, and with the deadline's error.
  asio::awaitable<std::expected<std::size_t, RelayFailure>> read(std::span<char> into,
                                                                 DeadlineBody& deadline) override;
  http::fields& trailers() override;
  // framing: the content-length when there is one, else chunks when DATA follows the head,
  // else no body.
  BodyFraming framing() const override;
  // send_continue: a 100 HEADERS frame.
  asio::awaitable<void> send_continue(DeadlineBody& deadline) override;
  // hold_room: room from the connection's HeldBudget, waited for (first come, first served)
  // within `deadline`. Fails with "read body: stream reset" once the stream or the
  // connection has gone, and with the deadline's error.
  asio::awaitable<std::expected<HeldRoom, RelayFailure>> hold_room(std::size_t bytes,
                                                                   DeadlineBody& deadline) override;
  // watch_departure: true once the agent resets the stream or the connection ends.
  asio::awaitable<bool> watch_departure() override;
  void stop_watching() override;

 private:
  H2AgentStream& stream_;
  bool watching_ = false;
};

// H2AgentReply: the response on `stream`.
class H2AgentReply final : public AgentReply {
 public:
  explicit H2AgentReply(H2AgentStream& stream) noexcept : stream_(stream) {}

  // write_head: submits the HEADERS frame (":status", lower-case names, connection-specific
  // fields dropped, content-length only for a body relayed byte for byte); END_STREAM on
  // it when no body follows. Fails with "write response: stream reset" when the stream has
  // gone. `close` has no meaning on a stream.
  asio::awaitable<std::expected<void, common::ProxyError>> write_head(
      http::response_header<>&& head, const ResponseFraming& framing, bool close,
      DeadlineBody& deadline) override;
  // local_reply: HEADERS and DATA with the response's status, fields and body (no DATA for
  // a HEAD request), written whole within `deadline`.
  asio::awaitable<std::expected<void, common::ProxyError>> local_reply(
      http::response<http::string_body>&& response, bool close, DeadlineBody& deadline) override;
  // bytes: the frames of this stream, each with its 9-byte frame header.
  WireBytes bytes() const override;

  bool carries_trailers() const override { return true; }
  // write: hands `piece` to the data provider and waits until nghttp2 has taken all of it
  // (flow control permitting) within `deadline`; with `last`, the stream ends after it.
  asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece, bool last,
                                                           DeadlineBody& deadline) override;
  // write_trailers: ends the stream with a trailing HEADERS frame of `trailers` (without
  // the fields that never travel as trailers).
  asio::awaitable<std::expected<void, RelayFailure>> write_trailers(
      const http::fields& trailers, DeadlineBody& deadline) override;

  // take: the data provider's read: copies what is pending into `buf`, flags the end of
  // the body (and submits the trailers) once the last piece is taken; NGHTTP2_ERR_DEFERRED
  // while nothing is pending.
  ssize_t take(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
  // ended: the stream's last frame has been handed to nghttp2 (or was never needed).
  bool ended() const noexcept { return ended_; }
  // answered: a response head has been submitted.
  bool answered() const noexcept { return answered_; }

 private:
  asio::awaitable<std::expected<void, RelayFailure>> hand_over(DeadlineBody& deadline);
  bool submit(const std::vector<nghttp2_nv>& fields, bool with_body);

  H2AgentStream& stream_;
  std::span<const char> pending_;
  bool last_ = false;
  bool ended_ = false;
  bool ended_with_head_ = false;  // the head ended the stream: the body had ended already
  bool answered_ = false;
  std::vector<std::string> trailer_text_;
  std::vector<nghttp2_nv> trailer_fields_;
  std::string local_body_;
};

// H2AgentStream: one stream of an agent's HTTP/2 connection, from its first HEADERS frame until
// nghttp2 has closed it and its exchange (if any) has ended. Owned by the session; every
// member is used on the connection's strand only.
struct H2AgentStream {
  H2AgentStream(nghttp2_session* session, std::int32_t id, const asio::any_io_executor& executor,
                StreamSignal& writer, HeldBudget& held)
      : session(session),
        id(id),
        writer(writer),
        held(held),
        incoming(executor),
        outgoing(executor) {}
  H2AgentStream(const H2AgentStream&) = delete;
  H2AgentStream& operator=(const H2AgentStream&) = delete;

  // open: the agent can still be read from and answered on this stream.
  bool open() const noexcept { return !closed && !connection_ended; }
  // end: the stream (`closed`) or the connection has ended; a body not yet read whole is
  // cut off, its queued bytes given back.
  void end(bool connection);
  // queue: DATA of the request body, its window still held.
  void queue(std::span<const std::uint8_t> data);
  // release_queued: gives back the window of what is queued and drops it.
  void release_queued();

  nghttp2_session* const session;
  const std::int32_t id;
  StreamSignal& writer;   // the session's writer, woken once frames are ready
  HeldBudget& held;       // the connection's, for the bodies its exchanges hold
  StreamSignal incoming;  // request DATA, its end, the stream's end, room to hold the body
  StreamSignal outgoing;  // the response's bytes taken

  H2HeadBuilder builder;
  http::request_header<> head;
  H2TrailerBuilder trailers;
  bool trailing = false;      // a trailing HEADERS block has begun
  bool head_request = false;  // the request's method is HEAD
  bool end_stream = false;    // the agent's END_STREAM has arrived
  bool body_follows = false;  // the head came without END_STREAM
  bool body_cut = false;      // the stream or connection ended before the body was read
  std::deque<std::string> queued;
  std::size_t queued_bytes = 0;
  bool window_opened = false;  // the exchange has read: the stream's window is kStreamWindow

  bool closed = false;            // nghttp2 closed the stream
  bool connection_ended = false;  // the connection is going away
  bool exchange_running = false;
  std::uint64_t number = 0;  // the request's number on its connection
  WireBytes frames;          // frame bytes in each direction

  H2AgentBody body{*this};
  H2AgentReply reply{*this};
};

// h2_data_source_read: nghttp2's data provider callback for a response body; the source
// points at the H2AgentStream.
ssize_t h2_data_source_read(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void* user_data);

}  // namespace tarnvale::server
