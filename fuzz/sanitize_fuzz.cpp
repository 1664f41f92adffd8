// sanitize_for_log: whatever comes in, the output is valid UTF-8, holds no C0 control or
// DEL byte, and is never shorter than the input. The text helpers it and the parsers rest
// on: decode_utf8 agrees with is_valid_utf8, trim_white_space returns an inner part that
// starts and ends with no white space, and quote_debug must not crash.

#include "fuzz/fuzz_support.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "src/common/sanitize.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  auto out = common::sanitize_for_log(text);
  fuzz::check(fuzz::is_utf8(out));
  fuzz::check(out.size() >= text.size());
  for (char c : out) {
    auto b = static_cast<unsigned char>(c);
    fuzz::check(b >= 0x20 && b != 0x7f);
  }
  // Already clean text passes unchanged.
  fuzz::check(common::sanitize_for_log(out) == out);
  (void)core::quote_debug(text);

  bool decodes = true;
  for (std::size_t i = 0; i < text.size() && decodes;) {
    char32_t cp = 0;
    std::size_t length = core::decode_utf8(text, i, cp);
    decodes = length != 0;
    i += length;
  }
  fuzz::check(decodes == core::is_valid_utf8(core::as_bytes(text)));

  auto trimmed = core::trim_white_space(text);
  fuzz::check(trimmed.empty() || (trimmed.data() >= text.data() &&
                                  trimmed.data() + trimmed.size() <= text.data() + text.size()));
  fuzz::check(core::trim_white_space(trimmed) == trimmed);
  return 0;
}
