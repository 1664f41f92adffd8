// LengthPrefixedScrubber: every form of a value masked in place, prefixes and lengths kept;
// a body cut at every offset (inside prefixes and values) gives the same messages, while a
// value split over two messages stays as it is; compressed messages come out decoded,
// masked and uncompressed, handed out in bounded pieces; and each input it cannot scan is
// an error that stays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/core/bytes.hpp"
#include "src/scrub/length_prefixed.hpp"
#include "tests/support/codings.hpp"

namespace tarnvale::scrub {
namespace {

// A slash and a quote, so that the percent-encoded and JSON-escaped forms differ.
constexpr std::string_view kSecret = "s3cr3t/value\"1";

// One value under one name; the set derives the encoded forms itself. The masking tests below
// expect mask bytes in the output, so the replacement text given here does not show up in them.
PatternSet secret_set() {
  PatternSet set;
  set.add(core::as_bytes(kSecret), "tarnvale://Svc/key", "Svc/key");
  return set;
}

// As many mask bytes as the form has, so a masked payload still fits the length in its prefix.
std::string masked(std::string_view form) { return std::string(form.size(), kMaskByte); }

// message: `payload` behind its prefix.
std::string message(std::uint8_t flags, std::string_view payload) {
  // The prefix is the flags byte, then the payload size in four bytes, highest first: 300 bytes
  // give 00 00 01 2c. The size is that of the payload as passed, so a compressed payload counts
  // its coded bytes.
  std::string out(1, static_cast<char>(flags));
  const auto size = payload.size();
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out += payload;
  return out;
}

MessageFraming framing(std::string coding = "", std::uint8_t other_flags = 0,
                       std::size_t max_message = kDefaultMaxMessageSize) {
  return MessageFraming{std::move(coding), other_flags, max_message};
}

// scrubbed: what `body` fed in `pieces` gives: the output, or the first error text.
std::expected<std::string, std::string> scrubbed(LengthPrefixedScrubber& scrubber,
                                                 const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto piece : pieces) {
    // feed may take only part of a piece, and may still hold output once the piece is used up. The
    // loop therefore goes on with an empty piece until holds_output is false; stopping at the last
    // input byte would lose the tail of a large decoded message.
    while (!piece.empty() || scrubber.holds_output()) {
      const auto before = out.size();
      auto taken = scrubber.feed(piece, out);
      if (!taken) return std::unexpected(taken.error());
      // The bound on one call: what it took from the input, plus at most one prefix and one
      // handed-out piece. A decoded message that left in one go would break it.
      EXPECT_LE(out.size() - before, *taken + kMessagePrefixSize + kMessagePieceSize);
      piece.remove_prefix(*taken);
    }
  }
  // Only finish can tell that the body stopped inside a message, so its error is passed on like
  // one from feed. In both cases the output gathered so far is dropped.
  if (auto ended = scrubber.finish(out); !ended) return std::unexpected(ended.error());
  return out;
}

// A new scrubber for each body, so no state or error carries over from one cut to the next.
std::expected<std::string, std::string> scrubbed(const PatternSet& set, MessageFraming how,
                                                 const std::vector<std::string_view>& pieces) {
  LengthPrefixedScrubber scrubber(set, std::move(how));
  return scrubbed(scrubber, pieces);
}

TEST(LengthPrefixedScrubberTest, EveryFormIsMaskedInPlace) {
  // The secret has 14 bytes. Its percent form turns the slash into %2F and the quote into %22, 18
  // bytes; its JSON form escapes only the quote, 15 bytes.
  const std::string_view forms[] = {kSecret, "s3cr3t%2Fvalue%221", "s3cr3t/value\\\"1"};
  const auto set = secret_set();
  for (auto form : forms) {
    SCOPED_TRACE(form);
    const std::string payload = "\x0a\x10{\"k\":\"" + std::string(form) + "\"}";
    const std::string want = "\x0a\x10{\"k\":\"" + masked(form) + "\"}";
    Matches whole;
    // The whole-buffer scan must give the same masked payload as the scrubber, which pins both to
    // one expected text.
    EXPECT_EQ(replace_all(set, payload, whole, ReplaceWith::kMask), want);
    LengthPrefixedScrubber scrubber(set, framing());
    auto out = scrubbed(scrubber, {message(0, payload)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, message(0, want));
    EXPECT_EQ(scrubber.matches().total, 1u);
  }
}

TEST(LengthPrefixedScrubberTest, AMessageInPiecesIsScannedWholeButMessagesAreNeverJoined) {
  const std::string split_at = "s3cr3t/va";
  const std::string rest = std::string(kSecret.substr(split_at.size()));
  // The last two messages hold the secret's first 9 and last 5 bytes. Joined they would match, but
  // the prefix of the fourth message lies between them in the body, and masking across it would
  // mean reading two messages as one. The empty message checks that a zero length needs no payload
  // byte to complete.
  const std::string body = message(0, "a " + std::string(kSecret) + " b") + message(0, "") +
                           message(0, "x " + split_at) + message(0, rest + " y");
  const std::string want = message(0, "a " + masked(kSecret) + " b") + message(0, "") +
                           message(0, "x " + split_at) + message(0, rest + " y");
  const auto set = secret_set();
  const std::string_view whole = body;
  for (std::size_t i = 0; i <= whole.size(); ++i) {
    // Starting j at i also covers empty pieces: i equal to j leaves the middle one empty, and cuts
    // at 0 or at the end leave an outer one empty.
    for (std::size_t j = i; j <= whole.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << "cuts at " << i << " and " << j);
      auto out =
          scrubbed(set, framing(), {whole.substr(0, i), whole.substr(i, j - i), whole.substr(j)});
      ASSERT_TRUE(out) << out.error();
      ASSERT_EQ(*out, want);
    }
  }
}

TEST(LengthPrefixedScrubberTest, CompressedMessagesComeOutDecodedMaskedAndUncompressed) {
  // Longer than one handed-out piece, so the decoded message leaves in several.
  std::string large(3 * kMessagePieceSize, 'z');
  // The secret begins 4 bytes before the first multiple of the piece size, so it lies across that
  // boundary. The replaced range is as long as the secret, so the total size stays at three
  // pieces.
  large.replace(kMessagePieceSize - 4, kSecret.size(), kSecret);
  std::string large_masked = large;
  large_masked.replace(kMessagePieceSize - 4, kSecret.size(), masked(kSecret));
  const std::string small = "id " + std::string(kSecret);
  const std::string small_masked = "id " + masked(kSecret);
  struct Case {
    std::string_view coding;
    std::string (*encode)(std::string_view);
  };
  // The leading space and the capital show that the coding's name is accepted despite surrounding
  // blanks and letter case. Deflate here means data in the zlib wrapping.
  const Case cases[] = {{"gzip", testing::gzip}, {" Deflate", testing::zlib_wrapped}};
  const auto set = secret_set();
  for (const auto& c : cases) {
    // An uncompressed message between the two, and grpc-web's trailer bit kept.
    const std::string body = message(1, c.encode(small)) + message(0, "plain") +
                             message(0x81, c.encode(large)) + message(1, "");
    // Bit 0 is cleared because the payload is now plain, while 0x80 stays: 0x81 becomes 0x80.
    // Lengths are those of the decoded text. An empty payload marked as compressed comes out as an
    // empty message, not as a decoding error.
    const std::string want = message(0, small_masked) + message(0, "plain") +
                             message(0x80, large_masked) + message(0, "");
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
      SCOPED_TRACE(::testing::Message() << c.coding << " in pieces of " << piece);
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < body.size(); at += piece)
        pieces.push_back(std::string_view(body).substr(at, piece));
      // Passing 0x80 as the other allowed flags is what admits the third message; with the default
      // of 0 the same bit is an error, as the next test shows.
      LengthPrefixedScrubber scrubber(set, framing(std::string(c.coding), 0x80));
      auto out = scrubbed(scrubber, pieces);
      ASSERT_TRUE(out) << out.error();
      // Compared as a bool, so a failure prints the short text and not two bodies of several
      // pieces.
      EXPECT_TRUE(*out == want) << "the decoded messages, masked, behind new prefixes";
      EXPECT_EQ(scrubber.matches().total, 2u);
    }
  }
}

TEST(LengthPrefixedScrubberTest, WhatCannotBeScannedIsAnErrorThatStays) {
  struct Case {
    std::string_view name;
    MessageFraming how;
    std::string body;
    std::string_view error;
  };
  const std::string hundred(100, 'a');
  // Flipping bits in the middle byte leaves the length intact, so the message is complete and the
  // failure comes from decoding it.
  const std::string corrupt_gzip = [] {
    auto coded = testing::gzip("some text to compress");
    coded[coded.size() / 2] ^= 0x5a;
    return coded;
  }();
  // The oversized case feeds the prefix alone, so 17 over 16 must be refused before any payload
  // arrives. In the case with limit 50, the 100 repeated letters compress to fewer than 50 bytes:
  // the prefix passes and the limit is hit while decoding. The cut at 7 leaves the five prefix
  // bytes and two of "four".
  const Case cases[] = {
      {"oversized, refused at its prefix", framing("", 0, 16),
       message(0, std::string(17, 'a')).substr(0, kMessagePrefixSize),
       "a message of 17 bytes is over the limit of 16 bytes"},
      {"undefined flag", framing(), message(0x02, "x"), "a message with undefined flags 0x02"},
      {"trailer bit not allowed", framing(), message(0x80, "x"),
       "a message with undefined flags 0x80"},
      {"compressed without a coding", framing(), message(1, testing::gzip("x")),
       "a compressed message without a message coding"},
      {"compressed in a coding not undone", framing("snappy"), message(1, "x"),
       "a compressed message in the message coding 'snappy', which cannot be undone"},
      {"identity is no coding of a compressed message", framing("identity"), message(1, "x"),
       "a compressed message in the message coding 'identity', which cannot be undone"},
      {"corrupt compressed data", framing("gzip"), message(1, corrupt_gzip),
       "compressed message: "},
      {"decodes past the limit", framing("gzip", 0, 50), message(1, testing::gzip(hundred)),
       "a compressed message decodes to more than 50 bytes"},
      {"ends inside a prefix", framing(), message(0, "ok") + std::string(2, '\0'),
       "the body ended inside a message"},
      {"ends inside a payload", framing(), message(0, "four").substr(0, 7),
       "the body ended inside a message"},
      {"ends inside a compressed payload", framing("gzip"),
       message(1, testing::gzip("x")).substr(0, 8), "the body ended inside a message"},
  };
  const auto set = secret_set();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LengthPrefixedScrubber scrubber(set, c.how);
    auto out = scrubbed(scrubber, {c.body});
    ASSERT_FALSE(out) << *out;
    // Only the start is compared, since the decoder's own wording may follow "compressed message:
    // ".
    EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
    std::string more;
    // A well-formed message after the failure must get the same error again, also where the first
    // error came from finish.
    auto again = scrubber.feed(message(0, "next"), more);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), out.error());
  }
}

}  // namespace
}  // namespace tarnvale::scrub
