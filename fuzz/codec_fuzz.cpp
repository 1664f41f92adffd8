// The strict text codecs. Every decoder accepts only canonical text, so whatever decodes
// must encode back to exactly the same text (hex in lower case); and every byte string
// must survive encode-then-decode.

#include <algorithm>
#include <cctype>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/codec.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  auto bytes = fuzz::bytes_of(data, size);

  if (auto decoded = core::base64_decode(text)) {
    fuzz::check(core::base64_encode(*decoded) == text);
  }
  if (auto decoded = core::base64url_decode(text)) {
    fuzz::check(core::base64url_encode(*decoded) == text);
  }
  if (auto decoded = core::hex_decode(text)) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    fuzz::check(core::hex_encode(*decoded) == lower);
    auto secret = core::hex_decode_secret(text);
    fuzz::check(secret && std::ranges::equal(secret->view(), *decoded));
  } else {
    fuzz::check(!core::hex_decode_secret(text));
  }

  auto b64 = core::base64_decode(core::base64_encode(bytes));
  fuzz::check(b64 && std::ranges::equal(*b64, bytes));
  auto b64url = core::base64url_decode(core::base64url_encode(bytes));
  fuzz::check(b64url && std::ranges::equal(*b64url, bytes));
  auto hex = core::hex_decode(core::hex_encode(bytes));
  fuzz::check(hex && std::ranges::equal(*hex, bytes));
  return 0;
}
