#pragma once
// Scrubbing a body made of length-prefixed messages (gRPC's framing), where replacing a value
// by text of another length would corrupt the message that records its own length. Each
// message is
//
//   offset 0  flags   1 byte: bit 0 (kCompressedFlag) set: the payload is compressed with
//                     the body's message coding; other bits only as the caller allows
//   offset 1  length  4 bytes, big-endian: the payload's size
//   offset 5  payload `length` bytes
//
// Every payload is scanned on its own, each match masked (ReplaceWith::kMask): an
// uncompressed message keeps its prefix and its length, and passes while it streams; a
// compressed one is decoded, masked and handed out whole, uncompressed (bit 0 cleared),
// with the length of its decoded payload. A match never spans two messages: the prefix
// between them would cut it for any reader of the messages, and joining them would let an
// upstream's framing decide which bytes are masked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/scrub/decoder.hpp"
#include "src/scrub/patterns.hpp"
#include "src/scrub/stream_scrubber.hpp"

namespace tarnvale::scrub {

inline constexpr std::size_t kMessagePrefixSize = 5;
inline constexpr std::uint8_t kCompressedFlag = 0x01;
// The largest payload accepted by default, compressed or decoded (gRPC's own default limit
// on a received message).
inline constexpr std::size_t kDefaultMaxMessageSize = 4 * 1024 * 1024;
// The most bytes of a decoded message one call of LengthPrefixedScrubber::feed hands out.
inline constexpr std::size_t kMessagePieceSize = 4096;

// MessageFraming: how the messages of one body are read.
struct MessageFraming {
  // The coding of the compressed messages ("gzip" or "deflate", ASCII case and surrounding
  // white space ignored); any other text, empty included, makes a compressed message an
  // error.
  std::string coding;
  // Flag bits besides kCompressedFlag a message may carry; they pass unchanged.
  std::uint8_t other_flags = 0;
  // The largest payload accepted, compressed and decoded (at most 2^32 - 1).
  std::size_t max_message = kDefaultMaxMessageSize;
};

// LengthPrefixedScrubber: the messages of one body, arriving in pieces cut anywhere (inside
// a prefix too), handed on with every pattern of kMinBodyPatternSize bytes or more masked
// in each payload. It holds back only what StreamScrubber holds back of an uncompressed
// payload, a prefix not yet complete, and a compressed message until it is decoded whole.
// Fails on undefined flag bits, a message larger than max_message (compressed or decoded),
// a compressed message without a coding it can undo or whose data is corrupt, and a body
// that ends inside a message; after a failure every call repeats it.
class LengthPrefixedScrubber {
 public:
  // `patterns` must outlive it and stay unchanged while it is used.
  LengthPrefixedScrubber(const PatternSet& patterns, MessageFraming framing);
  LengthPrefixedScrubber(const LengthPrefixedScrubber&) = delete;
  LengthPrefixedScrubber& operator=(const LengthPrefixedScrubber&) = delete;

  // feed: takes bytes from the front of `in` and appends what they make to `out`; returns
  // how many it took. It takes all of `in` unless a decoded message becomes ready: then it
  // stops after that message's last byte, and while the message is being handed out it takes
  // nothing and appends up to kMessagePieceSize bytes of it per call.
  std::expected<std::size_t, std::string> feed(std::string_view in, std::string& out);
  // holds_output: part of a decoded message is still to be handed out (by feed, with or
  // without more input).
  bool holds_output() const noexcept { return state_ == State::kHandingOut; }
  // finish: the body ended: appends the rest of a decoded message still held. Fails when the
  // body ended inside a message.
  std::expected<void, std::string> finish(std::string& out);
  // matches: the masks made, over all messages.
  const Matches& matches() const noexcept { return scrubber_.matches(); }

 private:
  enum class State { kPrefix, kPayload, kCompressed, kHandingOut };

  std::expected<std::size_t, std::string> take(std::string_view in, std::string& out);
  std::expected<std::size_t, std::string> take_prefix(std::string_view in, std::string& out);
  std::expected<void, std::string> start_message(std::string& out);
  std::size_t take_payload(std::string_view in, std::string& out);
  std::expected<std::size_t, std::string> take_compressed(std::string_view in);
  std::expected<void, std::string> end_compressed();
  void hand_out(std::string& out);
  std::expected<std::size_t, std::string> fail(std::string text);

  MessageFraming framing_;
  bool coding_known_ = false;
  StreamScrubber scrubber_;
  State state_ = State::kPrefix;
  std::array<char, kMessagePrefixSize> prefix_{};
  std::size_t prefix_size_ = 0;  // bytes of prefix_ received
  std::uint8_t flags_ = 0;
  std::size_t left_ = 0;  // payload bytes of the current message still to come
  std::unique_ptr<ContentDecoder> decoder_;
  // The decoded message being built and handed out: a prefix's room, then the masked
  // payload (never a plain byte of it).
  std::string ready_;
  std::size_t handed_out_ = 0;
  std::optional<std::string> failed_;
};

}  // namespace tarnvale::scrub
