#pragma once
// One body pump for every body that crosses the proxy: the agent's request body going up,
// the upstream's response body coming down. A source hands out pieces as they arrive, a
// sink writes them with its own framing, and an optional transform rewrites the bytes in
// between (the response scrubber). Each piece is handed on as soon as it arrives, however
// small, so a streamed body is never held back to fill a buffer; every read and write is
// bounded by the body's deadlines.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "src/server/deadline_body.hpp"

namespace tarnvale::server {

// BodySource: a body being read piece by piece, with its trailers once it has ended.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // done: the body has been read to its end (at once for a message without one).
  virtual bool done() const = 0;
  // read: the next piece into `into`: how many bytes arrived, however few (zero when the
  // read only moved the framing along). Bounded by `deadline`, which moves on once bytes
  // came or the body ended.
  virtual asio::awaitable<std::expected<std::size_t, RelayFailure>> read(
      std::span<char> into, DeadlineBody& deadline) = 0;
  // trailers: the fields that followed a chunked body, once done() (none otherwise).
  virtual http::fields& trailers() = 0;
  // read_whole: the rest of the body has already arrived, so relaying it waits for no
  // peer. False whenever that is not known.
  virtual bool read_whole() const { return done(); }
};

// BodySink: where a body goes once its head has been written.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // carries_trailers: the sink's framing can deliver trailers (a chunked body).
  virtual bool carries_trailers() const = 0;
  // write: hands `piece` on as the body's next bytes; with `last`, the body's end follows
  // them. Bounded by `deadline`, which moves on after it.
  virtual asio::awaitable<std::expected<void, RelayFailure>> write(std::span<const char> piece,
                                                                   bool last,
                                                                   DeadlineBody& deadline) = 0;
  // write_trailers: ends a chunked body (its bytes all written) with `trailers`. Only
  // called when the sink carries trailers and there are some.
  virtual asio::awaitable<std::expected<void, RelayFailure>> write_trailers(
      const http::fields& trailers, DeadlineBody& deadline) = 0;
};

// BodyTransform: rewrites a body while it streams.
class BodyTransform {
 public:
  virtual ~BodyTransform() = default;
  // receive: the next bytes as the source gave them; valid until next_piece returns false.
  virtual void receive(std::span<const char> received) = 0;
  // next_piece: appends the next rewritten bytes to `out` (a bounded amount); false once
  // what was received is used up. An error text for input it cannot take.
  virtual std::expected<bool, std::string> next_piece(std::string& out) = 0;
  // finish: the body ended: appends what was held back, or an error text.
  virtual std::expected<void, std::string> finish(std::string& out) = 0;
  // clean_trailers: rewrites the trailers before they are passed on, or an error text.
  virtual std::expected<void, std::string> clean_trailers(http::fields& trailers) = 0;
};

// relay_body: moves the body of `source` to `sink` (its head written already) through
// `transform` when one is given, reading into `chunk`. Ends once the sink has ended the
// body; fails with the source's or the sink's failure, or, for a transform's error, at the
// source with "decode body: " and its text, marked unscannable (a trailer it cannot clean:
// its text alone).
asio::awaitable<std::expected<void, RelayFailure>> relay_body(BodySource& source, BodySink& sink,
                                                              std::span<char> chunk,
                                                              DeadlineBody& deadline,
                                                              BodyTransform* transform = nullptr);

}  // namespace tarnvale::server
