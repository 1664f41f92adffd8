#pragma once
// HTTP/2 towards destinations. A verified upstream connection that chose "h2" by ALPN
// carries the exchanges of every tunnel to its destination at once, one stream each.
// H2Pool keeps such connections per host and port beside the HTTP/1.1 pool and remembers
// which protocol each destination chose, so that later requests go straight to the right
// pool. nghttp2 does the framing and HPACK; this file drives its client session over the
// connection's TLS stream.
//
// Threads: a connection serves exchanges of many tunnels, each on a strand of its own, so
// it runs on a strand of its own too, and nghttp2's session, the streams' state and the
// TLS stream are touched there alone. An exchange reaches its stream through H2Stream,
// whose operations run as short coroutines on that strand and resume the exchange on its
// own executor. Only a connection's stream slots (how many streams it carries, whether it
// takes more) are read across threads, under a mutex.
//
// What a hostile destination meets:
// - A response head or trailer section holds at most kMaxHeaderLines fields, kMaxFieldSize
//   bytes a name or value and kHeadLimit bytes in all, as over HTTP/1.1, and a stream at
//   most kMaxInterimHeads 1xx heads; past a limit the stream is reset and its exchange
//   fails.
// - A malformed response (no or an invalid :status, a connection-specific or upper-case
//   field, a Content-Length its DATA disagrees with, pseudo-fields in trailers) fails
//   nghttp2's HTTP messaging checks, which reset the stream.
// - HPACK: the decoder's table is held to the 4,096 bytes our SETTINGS announce; a field
//   taken from that table costs nghttp2 no copy, and our own copy stops at the limits
//   above; at most kMaxContinuations CONTINUATION frames follow a HEADERS frame.
// - Floods: each SETTINGS and PING asks for an ACK, and at most kMaxOutboundAck of them wait
//   to be sent before nghttp2 ends the session. Frames that move no data (PING, SETTINGS,
//   PRIORITY, WINDOW_UPDATE, RST_STREAM, GOAWAY, empty DATA, HEADERS and CONTINUATION)
//   draw on a budget of kControlFrameBurst that refills by kControlFrameRate a second and
//   by two for each DATA frame sent (whose WINDOW_UPDATEs the destination owes); a
//   destination that overdraws it gets GOAWAY(ENHANCE_YOUR_CALM) and the connection ends.
//   Server push is refused (ENABLE_PUSH 0).
// - Memory of one connection: response DATA waits only within the flow-control windows
//   (stream_window per stream, connection_window in all, given back only as exchanges read
//   the bytes), a stream's request body waits one relay piece at a time, at most
//   max_streams streams, header sections within the limits above, the ACK queue above, one
//   read buffer and one write batch (kH2WriteBatch). Closed streams are not retained.
//
// Life: a connection with no stream for `idle` says GOAWAY and closes; one whose peer says
// GOAWAY takes no new stream and closes when its last stream ends. A stream the
// destination refused unprocessed (REFUSED_STREAM, or above the last stream id of its
// GOAWAY) tells so, for the request to go again on a new connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "src/server/body_relay.hpp"
#include "src/server/deadline_body.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {

inline constexpr std::uint32_t kH2StreamWindow = 1 << 20;
inline constexpr std::uint32_t kH2ConnectionWindow = 16 << 20;
inline constexpr std::uint32_t kH2MaxStreams = 100;
inline constexpr unsigned kMaxInterimHeads = 32;
inline constexpr std::size_t kMaxContinuations = 8;
inline constexpr std::size_t kMaxOutboundAck = 100;
inline constexpr double kControlFrameBurst = 1000;
inline constexpr double kControlFrameRate = 100;
inline constexpr std::size_t kH2WriteBatch = 64 * 1024;

struct H2Settings {
  std::uint32_t stream_window = kH2StreamWindow;
  std::uint32_t connection_window = kH2ConnectionWindow;
  // Streams on one connection, however many the destination would allow.
  std::uint32_t max_streams = kH2MaxStreams;
  // A connection without streams this long is closed.
  std::chrono::steady_clock::duration idle = kPoolIdleTimeout;
  // A write to the destination that makes no progress this long ends the connection.
  std::chrono::steady_clock::duration write_stall = kBodyIdleTimeout;
};

// H2Field: one field as it goes out, its name in lower case. `never_index` keeps its value
// out of HPACK's dynamic table (the table is shared by every tunnel on the connection).
struct H2Field {
  std::string name;
  std::string value;
  bool never_index = false;
};

// H2Failure: why a stream gave no response head. `text` is for the log line (outside text:
// sanitize it); `timed_out`: the caller's deadline passed; `unprocessed`: the destination
// refused the stream before any application saw it, so the request may go again.
struct H2Failure {
  std::string text;
  bool timed_out = false;
  bool unprocessed = false;
};

class H2Connection;
struct H2StreamState;

// H2Stream: one exchange's stream on a pooled connection, holding one of its stream slots
// from the pool's route on. Its operations are the exchange's, one at a time (cancel
// aside); the stream's response body is read through it as a BodySource. Destroying an
// unfinished stream resets it (CANCEL) and gives back what it held.
class H2Stream final : public BodySource {
 public:
  explicit H2Stream(std::shared_ptr<H2Connection> connection);
  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  // open: submits the request head `fields` (pseudo-fields first). With `has_body` the
  // stream stays open for write and write_trailers. Fails (unprocessed) when the connection
  // takes no more streams.
  asio::awaitable<std::expected<void, H2Failure>> open(std::vector<H2Field> fields, bool has_body);
  // write: hands `piece` to the stream as the request body's next bytes (with `last`, its
  // end) and returns once nghttp2 has taken them, which flow control may hold back; within
  // `deadline`, which moves on after it. Once the response has ended, further pieces are
  // dropped. Fails with the TR-5072/TR-5073 text at the deadline, else "write body: " and
  // why the stream ended.
  asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece, bool last,
                                                           DeadlineBody& deadline);
  // write_trailers: ends the request body with `trailers` as a trailing HEADERS frame.
  asio::awaitable<std::expected<void, RelayFailure>> write_trailers(std::vector<H2Field> trailers,
                                                                    DeadlineBody& deadline);
  // wrote_body: write or write_trailers was called: the agent's body has been read from.
  bool wrote_body() const noexcept { return wrote_body_; }

  // await_head: waits for the final response head (head() then holds it) until
  // `deadline`. Fails when the stream ends first, is found malformed or over a limit (even
  // after its head arrived, when that is known before the head is handed on), or at the
  // deadline (`timed_out`).
  asio::awaitable<std::expected<void, H2Failure>> await_head(
      std::chrono::steady_clock::time_point deadline);
  // cancel: resets the stream (CANCEL); callable from any thread. A wait in progress ends
  // with a failure.
  void cancel();

  // head: the final response head as received: :status as the result, the other fields
  // with their names as sent (lower case). Valid after await_head succeeded.
  http::response_header<>& head() noexcept { return head_; }
  // declared_length: the response's Content-Length, when it has one.
  std::optional<std::uint64_t> declared_length() const noexcept { return length_; }
  // peer: the destination's address ("address:port") of the connection.
  const std::string& peer() const noexcept;

  bool done() const override { return done_; }
  // read: the next DATA bytes as they arrived (flow control is given back as they are
  // read); the trailing HEADERS become trailers() at the end. Fails with the TR-5072 or
  // TR-5073 text at the deadline, else "read body: " and why the stream ended early.
  asio::awaitable<std::expected<std::size_t, RelayFailure>> read(std::span<char> into,
                                                                 DeadlineBody& deadline) override;
  http::fields& trailers() override { return trailers_; }

 private:
  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<H2StreamState> state_;
  http::response_header<> head_;
  std::optional<std::uint64_t> length_;
  http::fields trailers_;
  bool done_ = false;
  bool wrote_body_ = false;
};

// H2Route: where a request that offers HTTP/2 goes: a stream slot on `h2`; or HTTP/1.1 on
// `h1`, the new connection on which the destination just chose it; or, with neither, the
// HTTP/1.1 pool (the destination is known to choose HTTP/1.1); or nowhere (`failure`).
struct H2Route {
  std::shared_ptr<H2Connection> h2;
  std::unique_ptr<UpstreamConnection> h1;
  std::optional<ConnectFailure> failure;
};

// H2Pool: the HTTP/2 connections of one UpstreamClient, by pool key, and the protocol
// each destination chose.
class H2Pool : public std::enable_shared_from_this<H2Pool> {
 public:
  // H2Pool: `executor` is the one the connections' strands are made on; `connector` makes
  // their connections.
  H2Pool(asio::any_io_executor executor, UpstreamConnector connector, H2Settings settings);
  H2Pool(const H2Pool&) = delete;
  H2Pool& operator=(const H2Pool&) = delete;

  // route: a stream slot for `host` and `port` on a pooled connection with room, else on a
  // new connection that offers "h2" and "http/1.1" (concurrent requests wait for the same
  // one). Connecting is bounded by `deadline`; a failure to connect is `failure`.
  asio::awaitable<H2Route> route(std::string_view host, std::uint16_t port,
                                 std::chrono::steady_clock::time_point deadline);

  // connections: how many HTTP/2 connections the pool holds (connecting ones among them).
  std::size_t connections() const;
  // close_all: every connection says GOAWAY and closes once its streams end; no new
  // connection is pooled after it.
  void close_all();

  // remember / chose_h2: the protocol the destination of `key` chose last time, if known.
  void remember(const std::string& key, bool h2);
  std::optional<bool> chose_h2(const std::string& key) const;
  // forget: `connection` takes no new stream; it leaves the pool.
  void forget(const std::string& key, const H2Connection* connection);

 private:
  struct Claim {
    std::shared_ptr<H2Connection> connection;
    bool fresh = false;
  };
  Claim claim(const std::string& key);

  asio::any_io_executor executor_;
  UpstreamConnector connector_;
  H2Settings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2Connection>>> pooled_;
  std::unordered_map<std::string, bool> chose_h2_;
  bool closed_ = false;
};

}  // namespace tarnvale::server
