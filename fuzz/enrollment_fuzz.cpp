// decode_enrollment. The first byte picks the mode:
//   even: the rest is "<blob text>\n<key text>", both as an operator would paste them;
//   odd:  the rest is the blob's JSON plaintext, sealed under a fixed key and encoded as the
//         operator receives it, so the JSON reading and member checks behind the seal run.

#include <array>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "src/main/enrollment.hpp"

using namespace tarnvale;

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto rest = fuzz::text_of(data + 1, size - 1);
  std::expected<core::Config, core::CliError> config;
  if ((data[0] & 1) == 0) {
    auto [blob, key] = fuzz::split_at_newline(rest);
    config = cli::decode_enrollment(blob, key);
  } else {
    auto sealed = core::aead_seal(kKey, core::as_bytes(rest));
    fuzz::check(sealed.has_value());
    config = cli::decode_enrollment(core::base64url_encode(*sealed), core::base64url_encode(kKey));
  }
  if (config) {
    fuzz::check(config->vault_url.starts_with("https://") && config->vault_url.size() > 8);
    fuzz::check(is_lower_hex(config->vault_id, 64) && is_lower_hex(config->agent_id, 32) &&
                is_lower_hex(config->l2, 32) && is_lower_hex(config->device_id, 32));
  }
  return 0;
}
