#pragma once
// DeadlineBody: the two deadlines of every body that crosses the proxy (the request body
// going up, the response body coming down), and the HTTP/1.1 steps the body pump's sources
// and sinks are made of: reading the next piece through a parser, writing one through a
// message's framing, ending a chunked body with its trailers.
//
// The idle deadline lies `idle` after the body started or after the last frame passed,
// whichever is later; the absolute deadline lies `absolute` after the start and never
// moves. Each read and each write of the body is bounded by the earlier of the two
// through the TCP stream's expiry, so a peer that stops sending or stops reading holds a
// tunnel no longer than the idle limit. A timed-out stream is closed by its expiry; the
// message it carried is cut off and its connection is never used again.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include "src/server/timed_stream.hpp"
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "src/common/proxy_error.hpp"
#include "src/server/h1_output.hpp"
#include "src/server/headers.hpp"
#include "src/server/http_read.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::chrono::seconds kBodyIdleTimeout{60};
inline constexpr std::chrono::seconds kBodyAbsoluteTimeout{3600};

inline constexpr std::string_view kBodyIdleDetail =
    "body made no progress within the idle timeout; tearing down the tunnel";
inline constexpr std::string_view kBodyAbsoluteDetail =
    "body exceeded the absolute transfer deadline; tearing down the tunnel";

struct BodyLimits {
  std::chrono::steady_clock::duration idle = kBodyIdleTimeout;
  std::chrono::steady_clock::duration absolute = kBodyAbsoluteTimeout;
};

class DeadlineBody {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineBody(BodyLimits limits, Clock::time_point start = Clock::now()) noexcept
      : idle_(limits.idle), last_progress_(start), absolute_deadline_(start + limits.absolute) {}

  // arm: bounds the next operation on `stream` by the earlier deadline.
  void arm(TimedStream& stream) const { stream.expires_at(expiry()); }
  // expiry: the earlier deadline, for a wait that is not an operation on a stream of its
  // own (a stream of a multiplexed connection).
  Clock::time_point expiry() const noexcept {
    return std::min(last_progress_ + idle_, absolute_deadline_);
  }
  // progress: a frame passed at `now`; the idle deadline moves.
  void progress(Clock::time_point now = Clock::now()) noexcept { last_progress_ = now; }

  // timeout_error: the error of an operation that timed out at `now`: TR-5073 once the
  // absolute deadline has passed, TR-5072 otherwise.
  common::ProxyError timeout_error(Clock::time_point now = Clock::now()) const;

 private:
  Clock::duration idle_;
  Clock::time_point last_progress_;
  Clock::time_point absolute_deadline_;
};

// RelayFailure: why a body stopped. `at_source` tells which side failed (the source was
// being read, or the sink written); `text` is the TR-5072/TR-5073 display for a deadline,
// else "read body: " or "write body: " and the error text. `unscannable`: the body's
// transform could not take it (a corrupt coding, a message it refuses), so the rest of the
// body cannot be cleaned.
struct RelayFailure {
  bool at_source;
  bool deadline;
  std::string text;
  bool unscannable = false;
};

RelayFailure relay_failure(bool at_source, const boost::system::error_code& ec,
                           const DeadlineBody& deadline);

// write_last_chunk: ends the chunked body `output` frames on `sink` with `trailers` (the
// message's head in front if that has not gone out).
template <class SinkStream>
asio::awaitable<std::expected<void, RelayFailure>> write_last_chunk(
    SinkStream& sink, TimedStream& sink_tcp, H1Output& output, const http::fields& trailers,
    bool request, DeadlineBody& deadline) {
  auto last = last_chunk_with_trailers(trailers, request);
  if (!last) co_return std::unexpected(RelayFailure{true, false, std::move(last.error())});
  deadline.arm(sink_tcp);
  auto [ec, unused] = co_await asio::async_write(sink, output.end_with(*last), kWholeWrites,
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(relay_failure(false, ec, deadline));
  deadline.progress();
  co_return std::expected<void, RelayFailure>{};
}

// read_body_piece: reads the next piece of the body being parsed by `parser` from `source`
// into `chunk` (the parser's buffer body is pointed at it) and returns how many bytes
// arrived, however few: zero when the read only moved the parser along (a chunk header,
// the end of the body). The read is bounded by `deadline`, which moves on once bytes came
// or the body ended.
template <bool isRequest, class SourceStream>
asio::awaitable<std::expected<std::size_t, RelayFailure>> read_body_piece(
    SourceStream& source, TimedStream& source_tcp, beast::flat_buffer& source_buffer,
    MessageParser<isRequest>& parser, std::span<char> chunk, DeadlineBody& deadline) {
  auto& body = parser.get().body();
  body.data = chunk.data();
  body.size = chunk.size();
  // A read takes no more than the buffer's free capacity (at least 512 bytes), and a
  // buffer sized by a small head would move the body 512 bytes per piece: room for a
  // whole record first.
  if (source_buffer.capacity() - source_buffer.size() < chunk.size() &&
      source_buffer.max_size() >= source_buffer.size() + chunk.size()) {
    source_buffer.reserve(source_buffer.size() + chunk.size());
  }
  deadline.arm(source_tcp);
  auto [ec, unused] = co_await read_parsed(source, source_buffer, parser);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) co_return std::unexpected(relay_failure(true, ec, deadline));
  const std::size_t got = chunk.size() - body.size;
  if (got > 0 || parser.is_done()) deadline.progress();
  co_return got;
}

// write_body_piece: writes `piece` (possibly empty) to `sink` as the next piece of the body
// `output` frames, the message's head in front of it if that has not gone out; unless
// `more`, the body's end follows it. The write is bounded by `deadline`, which moves on
// after it.
template <class SinkStream>
asio::awaitable<std::expected<void, RelayFailure>> write_body_piece(
    SinkStream& sink, TimedStream& sink_tcp, H1Output& output, std::span<const char> piece,
    bool more, DeadlineBody& deadline) {
  const auto buffers = output.next(piece, more);
  if (buffers.bytes() > 0) {
    deadline.arm(sink_tcp);
    auto [ec, unused] = co_await asio::async_write(sink, buffers, kWholeWrites,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(relay_failure(false, ec, deadline));
  }
  deadline.progress();
  co_return std::expected<void, RelayFailure>{};
}

}  // namespace tarnvale::server
