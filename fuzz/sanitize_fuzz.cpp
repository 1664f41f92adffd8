// sanitize_for_log: whatever comes in, the output is valid UTF-8, holds no C0 control or
// DEL byte, and is never shorter than the input. quote_for_debug must not crash.

#include "fuzz/fuzz_support.hpp"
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
  (void)common::quote_for_debug(text);
  return 0;
}
