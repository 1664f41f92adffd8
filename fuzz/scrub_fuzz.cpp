// The response scrubber. The first byte picks the mode.
//
// Scrubbing (bit 0x40 clear): patterns are cut out of the body itself (so matches, overlaps
// and near-matches are common), the body is streamed through StreamScrubber in pieces whose
// sizes the input picks, and the result must equal replace_all over the whole body with the
// same counts. No pattern may survive replace_all or scrub_header_value, unless it holds a
// byte of the replacements' frame ('<', '>') or is a lone digit: a replacement could re-create
// those.
//
// Decoding (bit 0x40 set): the rest is a coded body for the coding the second byte picks,
// fed in pieces; every decoded piece is within its bound, and corrupt input is an error,
// never a crash.
//
// Layout: mode, chunk seed, then per pattern a two-byte offset and a length byte, then the
// body.

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "src/scrub/decoder.hpp"
#include "src/scrub/stream_scrubber.hpp"

using namespace tarnvale;

namespace {

constexpr std::size_t kMaxPatterns = 6;
constexpr std::size_t kHeadSize = 2 + 3 * kMaxPatterns;

// may_be_recreated: a replacement ("<0>" .. "<5>") could hold the pattern or a part of it
// that joins with the text around it.
bool may_be_recreated(std::string_view pattern) {
  return pattern.find_first_of("<>") != std::string_view::npos ||
         (pattern.size() == 1 && pattern[0] >= '0' && pattern[0] <= '9');
}

void check_scrubbing(const std::uint8_t* head, std::string_view body) {
  if (body.empty()) return;
  scrub::PatternSet set;
  const std::size_t count = 1 + head[0] % kMaxPatterns;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = head + 2 + 3 * i;
    std::size_t offset = (std::size_t{p[0]} << 8 | p[1]) % body.size();
    std::size_t length = 1 + p[2] % 40;
    values.emplace_back(body.substr(offset, length));
    set.add(core::as_bytes(values.back()), "<" + std::to_string(i) + ">", std::to_string(i % 3));
  }

  scrub::Matches whole;
  const auto reference = scrub::replace_all(set, body, whole);

  std::minstd_rand random(head[1] + 1u);
  scrub::StreamScrubber scrubber(set);
  std::string streamed;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t size = std::min<std::size_t>(rest.size(), 1 + random() % 48);
    scrubber.feed(rest.substr(0, size), streamed);
    rest.remove_prefix(size);
  }
  scrubber.finish(streamed);
  fuzz::check(streamed == reference);
  fuzz::check(scrubber.matches().total == whole.total);
  fuzz::check(scrubber.matches().per_name == whole.per_name);

  scrub::Matches header;
  const auto header_value = scrub::scrub_header_value(set, body, header);
  for (const auto& pattern : set.patterns()) {
    std::string_view bytes = pattern.bytes.text();
    if (may_be_recreated(bytes)) continue;
    fuzz::check(header_value.find(bytes) == std::string::npos);
    if (bytes.size() >= scrub::kMinBodyPatternSize)
      fuzz::check(reference.find(bytes) == std::string::npos);
  }
}

void check_decoding(const std::uint8_t* head, std::string_view coded) {
  static constexpr std::array<std::string_view, 5> kCodings = {"gzip", "deflate", "br", "zstd",
                                                               "gzip, br"};
  auto decoder = scrub::ContentDecoder::for_encoding(kCodings[head[1] % kCodings.size()]);
  fuzz::check(decoder && *decoder != nullptr);
  std::minstd_rand random(head[2] + 1u);
  while (!coded.empty()) {
    std::size_t size = std::min<std::size_t>(coded.size(), 1 + random() % 512);
    (*decoder)->input(coded.substr(0, size));
    coded.remove_prefix(size);
    while (true) {
      auto piece = (*decoder)->next();
      if (!piece) return;
      if (piece->empty()) break;
      fuzz::check(piece->size() <= scrub::kDecodedPieceSize);
    }
  }
  (void)(*decoder)->finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeadSize) return 0;
  auto rest = fuzz::text_of(data + kHeadSize, size - kHeadSize);
  if (data[0] & 0x40)
    check_decoding(data, rest);
  else
    check_scrubbing(data, rest);
  return 0;
}
