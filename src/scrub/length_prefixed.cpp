/*
 * Scrubs a body made of length-prefixed messages, however its chunks cut them. feed drives a state
 * machine: a collected prefix leads either to a plain payload, scrubbed straight into the output,
 * or to a compressed one, which is decoded and scrubbed into ready_ and then handed out in pieces
 * under a new prefix. One scrubber serves both paths and is finished at each message end. The
 * first error is kept and repeated by later calls.
 */
#include "src/scrub/length_prefixed.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/text.hpp"

namespace tarnvale::scrub {
namespace {

// Compares the whole trimmed text, so a list such as "gzip, deflate" does not pass, nor do br and
// zstd, although ContentDecoder knows them.
bool undoable_coding(std::string_view coding) {
  auto trimmed = core::trim_white_space(coding);
  return core::ascii_iequals(trimmed, "gzip") || core::ascii_iequals(trimmed, "deflate");
}

// Big-endian, after the flags byte: 00 00 01 2c gives 300. The cast to uint8_t stops a negative
// char from setting the higher bits.
std::uint32_t read_length(const std::array<char, kMessagePrefixSize>& prefix) {
  std::uint32_t length = 0;
  for (std::size_t i = 1; i < kMessagePrefixSize; ++i)
    length = (length << 8) | static_cast<std::uint8_t>(prefix[i]);
  return length;
}

// The inverse of read_length. It writes only the low 32 bits of length, which end_compressed has
// checked against max_message beforehand.
void write_prefix(std::uint8_t flags, std::size_t length, char* into) {
  into[0] = static_cast<char>(flags);
  for (std::size_t i = 0; i < 4; ++i)
    into[1 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
}

std::string hex_byte(std::uint8_t b) {
  constexpr char kHex[] = "0123456789abcdef";
  return core::concat("0x", kHex[b >> 4], kHex[b & 0x0f]);
}

}  // namespace

// coding_known_ reads the member framing_, since the parameter has been moved from; framing_ must
// therefore be declared first in the class. kMask matters because plain messages keep their
// original length prefix.
LengthPrefixedScrubber::LengthPrefixedScrubber(const PatternSet& patterns, MessageFraming framing)
    : framing_(std::move(framing)),
      coding_known_(undoable_coding(framing_.coding)),
      scrubber_(patterns, ReplaceWith::kMask) {}

std::expected<std::size_t, std::string> LengthPrefixedScrubber::fail(std::string text) {
  failed_ = std::move(text);
  return std::unexpected(*failed_);
}

// Returns how much of `in` was used, which may be less than its size: input stops while a decoded
// message waits, and each call then hands out one piece. A result of 0 can still mean progress, so
// the caller offers the rest again.
std::expected<std::size_t, std::string> LengthPrefixedScrubber::feed(std::string_view in,
                                                                     std::string& out) {
  if (failed_) return std::unexpected(*failed_);
  std::size_t taken = 0;
  while (taken < in.size() && state_ != State::kHandingOut) {
    auto step = take(in.substr(taken), out);
    if (!step) return fail(std::move(step.error()));
    taken += *step;
  }
  if (state_ == State::kHandingOut) hand_out(out);
  return taken;
}

std::expected<std::size_t, std::string> LengthPrefixedScrubber::take(std::string_view in,
                                                                     std::string& out) {
  switch (state_) {
    case State::kPrefix:
      return take_prefix(in, out);
    case State::kPayload:
      return take_payload(in, out);
    case State::kCompressed:
      return take_compressed(in);
    case State::kHandingOut:
      break;
  }
  return 0;
}

std::expected<std::size_t, std::string> LengthPrefixedScrubber::take_prefix(std::string_view in,
                                                                            std::string& out) {
  // A prefix may be split over chunks: if 3 bytes came earlier, only the missing ones are taken
  // now.
  const std::size_t n = std::min(in.size(), kMessagePrefixSize - prefix_size_);
  std::copy_n(in.data(), n, prefix_.data() + prefix_size_);
  prefix_size_ += n;
  if (prefix_size_ == kMessagePrefixSize) {
    if (auto started = start_message(out); !started) return std::unexpected(started.error());
  }
  return n;
}

std::expected<void, std::string> LengthPrefixedScrubber::start_message(std::string& out) {
  prefix_size_ = 0;
  flags_ = static_cast<std::uint8_t>(prefix_[0]);
  left_ = read_length(prefix_);
  if ((flags_ & ~(kCompressedFlag | framing_.other_flags)) != 0)
    return std::unexpected(core::concat("a message with undefined flags ", hex_byte(flags_)));
  // This bounds the length as sent; the decoded size of a compressed message is checked separately
  // while it grows.
  if (left_ > framing_.max_message) {
    return std::unexpected(core::concat("a message of ", left_, " bytes is over the limit of ",
                                        framing_.max_message, " bytes"));
  }
  if ((flags_ & kCompressedFlag) == 0) {
    out.append(prefix_.data(), prefix_.size());
    state_ = State::kPayload;
    // No payload byte will come to end an empty message, and finish would otherwise report a body
    // cut short.
    if (left_ == 0) state_ = State::kPrefix;
    return {};
  }
  // Checked only here, so an unsupported coding does no harm as long as no message is compressed.
  if (!coding_known_) {
    if (core::trim_white_space(framing_.coding).empty())
      return std::unexpected(std::string("a compressed message without a message coding"));
    return std::unexpected(core::concat("a compressed message in the message coding '",
                                        core::trim_white_space(framing_.coding),
                                        "', which cannot be undone"));
  }
  auto decoder = ContentDecoder::for_encoding(framing_.coding);
  if (!decoder || *decoder == nullptr)  // not reached: the coding is gzip or deflate
    return std::unexpected(std::string("the message coding cannot be undone"));
  decoder_ = std::move(*decoder);
  // Leaves room for the prefix, whose length is known only after decoding.
  ready_.assign(kMessagePrefixSize, '\0');
  state_ = State::kCompressed;
  // With no bytes to wait for, the message ends now; the decoder accepts empty input, so a prefix
  // with length 0 goes out.
  if (left_ == 0) return end_compressed();
  return {};
}

std::size_t LengthPrefixedScrubber::take_payload(std::string_view in, std::string& out) {
  const std::size_t n = std::min(in.size(), left_);
  scrubber_.feed(in.substr(0, n), out);
  left_ -= n;
  if (left_ == 0) {
    // Flushes the bytes the scrubber holds back, which would otherwise land behind the next
    // message's prefix.
    scrubber_.finish(out);
    state_ = State::kPrefix;
  }
  return n;
}

std::expected<std::size_t, std::string> LengthPrefixedScrubber::take_compressed(
    std::string_view in) {
  const std::size_t n = std::min(in.size(), left_);
  decoder_->input(in.substr(0, n));
  // Drains the decoder before returning, because it only borrows `in`. With a limit of 1000, 900
  // bytes built and a piece of 200, the message is refused before the piece is added.
  for (;;) {
    auto piece = decoder_->next();
    if (!piece) return std::unexpected(core::concat("compressed message: ", piece.error()));
    if (piece->empty()) break;
    // Masking keeps lengths: the payload built so far (short of the few bytes the scrubber
    // holds back) and this piece are as long as what was decoded.
    if (ready_.size() - kMessagePrefixSize + piece->size() > framing_.max_message) {
      return std::unexpected(core::concat("a compressed message decodes to more than ",
                                          framing_.max_message, " bytes"));
    }
    scrubber_.feed(*piece, ready_);
  }
  left_ -= n;
  if (left_ == 0) {
    if (auto ended = end_compressed(); !ended) return std::unexpected(ended.error());
  }
  return n;
}

std::expected<void, std::string> LengthPrefixedScrubber::end_compressed() {
  auto ended = decoder_->finish();
  decoder_.reset();
  if (!ended) return std::unexpected(core::concat("compressed message: ", ended.error()));
  scrubber_.finish(ready_);
  const std::size_t length = ready_.size() - kMessagePrefixSize;
  // Checked again because the bytes held back by the scrubber were not counted before and are now
  // in ready_.
  if (length > framing_.max_message) {
    return std::unexpected(
        core::concat("a compressed message decodes to more than ", framing_.max_message, " bytes"));
  }
  // The payload leaves decoded, so only the compressed flag is cleared; the other flags stay.
  write_prefix(static_cast<std::uint8_t>(flags_ & ~kCompressedFlag), length, ready_.data());
  handed_out_ = 0;
  state_ = State::kHandingOut;
  return {};
}

// Appends at most one piece per call and stays in kHandingOut until ready_ is used up, so two and
// a half pieces take three calls.
void LengthPrefixedScrubber::hand_out(std::string& out) {
  const std::size_t n = std::min(kMessagePieceSize, ready_.size() - handed_out_);
  out.append(ready_, handed_out_, n);
  handed_out_ += n;
  if (handed_out_ < ready_.size()) return;
  std::string().swap(ready_);  // a decoded message may be large: its memory goes with it
  state_ = State::kPrefix;
}

std::expected<void, std::string> LengthPrefixedScrubber::finish(std::string& out) {
  if (failed_) return std::unexpected(*failed_);
  while (state_ == State::kHandingOut) hand_out(out);
  // The body may end only between messages; a partly collected prefix also counts as being inside
  // one.
  if (state_ != State::kPrefix || prefix_size_ != 0) {
    failed_ = "the body ended inside a message";
    return std::unexpected(*failed_);
  }
  return {};
}

}  // namespace tarnvale::scrub
