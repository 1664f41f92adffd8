// ContentDecoder over bodies coded with the libraries' own encoders (tests/support/codings):
// round trips of every coding and of coding lists, fed in small and large pieces; the bound
// on each decoded piece; and corrupt, cut short, over-long and oversized-window inputs, each
// an error.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/scrub/decoder.hpp"
#include "tests/support/codings.hpp"

namespace tarnvale::scrub {
namespace {

using testing::brotli;
using testing::gzip;
using testing::raw_deflate;
using testing::zlib_wrapped;
using testing::zstd;

using Encoder = std::function<std::string(const std::string&)>;

// sample_text: compressible, but not trivially: words drawn from a small list.
std::string sample_text(std::size_t size) {
  static const char* const kWords[] = {"{\"id\": ", "\"name\": \"", "value", "\", ",
                                       "token",     "42",           "}\n",   "event: message\n",
                                       "data: "};
  // The seed is fixed and the generator's sequence is set by the C++ standard, so each run gets
  // the same text.
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  // The last word may run past the requested size, so the text is cut to the exact length.
  text.resize(size);
  return text;
}

// decode: the decoded body when `coded` is fed in pieces of `piece_size`, checking the
// bound on every piece handed out; the first error text otherwise.
std::expected<std::string, std::string> decode(std::string_view encoding, std::string_view coded,
                                               std::size_t piece_size) {
  auto decoder = ContentDecoder::for_encoding(encoding);
  // for_encoding has two outcomes without a decoder: an error naming the refused coding, and a
  // null pointer when there is nothing to undo. This helper turns both into errors, so a list of
  // only identity cannot be tested through it.
  if (!decoder) return std::unexpected("unknown coding: " + decoder.error());
  if (*decoder == nullptr) return std::unexpected(std::string("no decoder"));
  std::string out;
  // piece_size must not be zero, or the loop would never advance. An empty body skips the loop and
  // goes straight to finish().
  for (std::size_t at = 0; at < coded.size(); at += piece_size) {
    auto piece = coded.substr(at, piece_size);
    (*decoder)->input(piece);
    // One piece of input may expand into many pieces of output. next() is called until it gives an
    // empty piece, which means that it needs more input.
    while (true) {
      auto decoded = (*decoder)->next();
      if (!decoded) return std::unexpected(decoded.error());
      if (decoded->empty()) break;
      EXPECT_LE(decoded->size(), kDecodedPieceSize);
      out += *decoded;
    }
  }
  // Input that merely stops early may pass through next() without an error; finish() is what tells
  // a complete stream from a cut one.
  if (auto done = (*decoder)->finish(); !done) return std::unexpected(done.error());
  return out;
}

TEST(ContentDecoderTest, RoundTripsEveryCodingInSmallAndLargePieces) {
  struct Case {
    std::string_view encoding;
    Encoder encode;
  };
  // A list names the codings in the order they were applied, so "gzip, br" is built as
  // brotli(gzip(d)) and undone from the right. "deflate" appears with and without the zlib wrapper
  // because both must decode under that one name.
  const Case cases[] = {
      {"gzip", gzip},
      {"x-gzip", gzip},
      {" GZip\t", gzip},
      {"deflate", zlib_wrapped},
      {"deflate", raw_deflate},
      {"br", [](const std::string& d) { return brotli(d); }},
      {"zstd", [](const std::string& d) { return zstd(d); }},
      {"identity, gzip, identity", gzip},
      {"gzip, br", [](const std::string& d) { return brotli(gzip(d)); }},
      {"zstd,deflate", [](const std::string& d) { return raw_deflate(zstd(d)); }},
      {"gzip, gzip, br, zstd", [](const std::string& d) { return zstd(brotli(gzip(gzip(d)))); }},
  };
  const std::string body = sample_text(200'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const auto coded = c.encode(body);
    // Pieces of one byte split every header and trailer, so the decoder has to keep its place
    // between inputs. The last size feeds the whole body at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1500}, coded.size()}) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
      auto decoded = decode(c.encoding, coded, piece);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 200,000 bytes.
      EXPECT_TRUE(*decoded == body);
    }
  }
}

TEST(ContentDecoderTest, ConcatenatedGzipMembersAndZstdFramesDecodeInOrder) {
  // The empty member in the middle yields no output, yet the decoder must go on to the member
  // after it.
  auto members = gzip("first member, ") + gzip("") + gzip("second member");
  EXPECT_EQ(decode("gzip", members, 5), "first member, second member");
  auto frames = zstd("first frame, ") + zstd("second frame");
  EXPECT_EQ(decode("zstd", frames, 5), "first frame, second frame");
}

TEST(ContentDecoderTest, APieceNeverExceedsTheBoundEvenForAHugeExpansion) {
  const std::string zeros(10 * 1024 * 1024, '\0');
  struct Case {
    std::string_view encoding;
    std::string coded;
  };
  const Case cases[] = {
      {"gzip", gzip(zeros)}, {"deflate", zlib_wrapped(zeros)},  {"br", brotli(zeros)},
      {"zstd", zstd(zeros)}, {"gzip, zstd", zstd(gzip(zeros))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_LT(c.coded.size(), 64u * 1024);  // the whole body fits one network read
    auto decoder = std::move(*ContentDecoder::for_encoding(c.encoding));
    // The whole body goes in with one call, so the size of the output pieces is limited by next()
    // alone.
    decoder->input(c.coded);
    std::size_t total = 0;
    std::size_t pieces = 0;
    bool all_zero = true;
    while (true) {
      auto decoded = decoder->next();
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      if (decoded->empty()) break;
      ASSERT_LE(decoded->size(), kDecodedPieceSize);
      total += decoded->size();
      ++pieces;
      // Each piece is checked as it arrives, so the 10 MiB of output is never gathered in memory.
      all_zero = all_zero && decoded->find_first_not_of('\0') == std::string_view::npos;
    }
    auto done = decoder->finish();
    EXPECT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(total, zeros.size());
    // With no piece above the bound, the total needs at least total / bound pieces; the division
    // rounds down, so this is a lower limit.
    EXPECT_GE(pieces, zeros.size() / kDecodedPieceSize);
    EXPECT_TRUE(all_zero);
  }
}

TEST(ContentDecoderTest, EncodingListsAreParsedOrRefusedByTheirOffendingCoding) {
  // Empty list elements are skipped like identity, and letter case and outer blanks do not count.
  // A null decoder then means that there is nothing to decode.
  for (std::string_view nothing : {"", "identity", " IDENTITY ", " , identity,,"}) {
    SCOPED_TRACE(nothing);
    auto decoder = ContentDecoder::for_encoding(nothing);
    ASSERT_TRUE(decoder.has_value());
    EXPECT_EQ(*decoder, nullptr);
  }
  struct Case {
    std::string_view encoding;
    std::string_view offending;
  };
  // The error is the refused element itself. Only commas separate elements, so "gzip br" is one
  // unknown coding, and a parameter such as ";q=1" makes a known name unknown. The last list holds
  // known codings only and is refused for having five of them.
  const Case refused[] = {
      {"compress", "compress"},
      {"gzip, Foo\x01", "Foo\x01"},
      {"br;q=1", "br;q=1"},
      {"gzip br", "gzip br"},
      {"gzip, deflate, br, zstd, gzip", "gzip"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.encoding);
    auto decoder = ContentDecoder::for_encoding(c.encoding);
    ASSERT_FALSE(decoder.has_value());
    EXPECT_EQ(decoder.error(), c.offending);
  }
  // This list also has five elements but passes, because identity does not count towards the limit
  // of four.
  EXPECT_TRUE(ContentDecoder::for_encoding("gzip, identity, deflate, br, zstd").has_value());
}

TEST(ContentDecoderTest, CorruptTruncatedAndOverlongStreamsAreErrors) {
  const std::string body = sample_text(5000);
  struct Case {
    std::string_view encoding;
    std::string coded;
  };
  const Case cases[] = {
      {"gzip", gzip(body)},           {"deflate", zlib_wrapped(body)},
      {"deflate", raw_deflate(body)}, {"br", brotli(body)},
      {"zstd", zstd(body)},           {"gzip, br", brotli(gzip(body))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    // The whole stream must decode first, or the failures below would prove nothing about the cuts
    // and the added bytes.
    ASSERT_TRUE(decode(c.encoding, c.coded, 100).has_value());
    // Every cut short of the whole stream (none is a complete stream; no bytes at all is
    // the empty body).
    EXPECT_EQ(decode(c.encoding, "", 1), "");
    for (std::size_t cut = 1; cut < c.coded.size(); ++cut) {
      auto decoded = decode(c.encoding, std::string_view(c.coded).substr(0, cut), 64);
      ASSERT_FALSE(decoded.has_value()) << "cut at " << cut;
    }
    // Bytes after the end of the stream.
    const std::string_view garbage_cases[] = {"x", "\x1f\x8b", {"\0\0\0\0", 4}};
    // The second case is the two-byte mark that opens a gzip member. After a gzip stream it looks
    // like another member, which would be allowed, but that member never completes. The zero bytes
    // need an explicit length because a plain literal would end at the first NUL.
    for (auto garbage : garbage_cases) {
      auto decoded = decode(c.encoding, c.coded + std::string(garbage), 64);
      EXPECT_FALSE(decoded.has_value()) << "garbage of " << garbage.size();
    }
  }
  // Corrupt bytes in the header, and in the data.
  const std::pair<std::string, std::string> corrupt[] = {
      {"gzip", "\x1f\x8c" + gzip(body).substr(2)},
      {"deflate", "\x78\x9c\xff\xff\xff\xff"},
      {"br", "\xff\xff\xff\xff" + brotli(body)},
      {"zstd", "\x28\xb5\x2f\xfe" + zstd(body).substr(4)}};
  // The gzip and zstd cases damage the mark at the start of the stream. The deflate case has a
  // valid zlib header, and its first data byte then asks for a block type that does not exist.
  for (const auto& [encoding, coded] : corrupt) {
    SCOPED_TRACE(encoding);
    EXPECT_FALSE(decode(encoding, coded, 64).has_value());
  }
  auto flipped = gzip(body);
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // is the third of the CRC. The data itself decodes in full, and only the final check can fail.
  flipped[flipped.size() - 6] ^= 0x01;  // the CRC of the data
  EXPECT_FALSE(decode("gzip", flipped, 64).has_value());
}

TEST(ContentDecoderTest, AnErrorIsTextWithTheCodingAndRepeatsOnEveryCall) {
  auto decoder = std::move(*ContentDecoder::for_encoding("gzip"));
  const std::string junk = "this is not gzip data at all";
  decoder->input(junk);
  auto first = decoder->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with("gzip: corrupt data")) << first.error();
  // An error is final: asking again gives the same text, and finish() fails too, so a caller
  // cannot go on as if the body were complete.
  auto again = decoder->next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), first.error());
  EXPECT_FALSE(decoder->finish().has_value());

  auto cut = gzip("some text");
  // Only the last byte of the length field is missing. The data and its CRC are whole, yet the
  // stream must count as incomplete.
  auto truncated = decode("gzip", std::string_view(cut).substr(0, cut.size() - 1), 64);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), "gzip: the coded stream is incomplete");

  auto after = decode("br", brotli("some text") + "x", 64);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "br: bytes after the end of the coded stream");
}

TEST(ContentDecoderTest, WindowsLargerThanAllowedAreRefused) {
  const std::string body = sample_text(4000);
  // 23 is the base-2 logarithm of the window, and 24 below asks for 16 MiB. The body has only
  // 4,000 bytes, so the refusal rests on the window the stream declares and not on the size of the
  // output.
  EXPECT_EQ(decode("zstd", zstd(body, 23), 512), body);  // 8 MiB: allowed
  auto zstd_large = decode("zstd", zstd(body, 24), 512);
  ASSERT_FALSE(zstd_large.has_value());
  EXPECT_TRUE(zstd_large.error().starts_with("zstd: corrupt data")) << zstd_large.error();
  auto brotli_large = decode("br", brotli(body, true), 512);
  ASSERT_FALSE(brotli_large.has_value());
  // A window that is too large is reported under the same "corrupt data" prefix as damaged input,
  // so the prefix alone does not tell the two apart.
  EXPECT_TRUE(brotli_large.error().starts_with("br: corrupt data")) << brotli_large.error();
}

}  // namespace
}  // namespace tarnvale::scrub
