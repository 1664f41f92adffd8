#include "src/main/enrollment.hpp"

#include <array>
#include <cstdint>

#include "libs/core/codec.hpp"
#include "libs/core/json_record.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::cli {
namespace {

using core::CliError;
using core::concat;
using core::SecretBytes;

constexpr std::size_t kEnrollmentKeyLen = 32;
constexpr std::size_t kDeviceIdLen = 16;
constexpr std::string_view kVaultScheme = "https://";

// The members of an EnrollBlob, in declaration order.
constexpr std::array<std::string_view, 4> kBlobMembers = {"agent_id", "l2", "vault_id", "pop"};
enum BlobMember : std::size_t { kAgentId, kL2, kVaultId, kPop };

CliError rejected(std::string detail) {
  return CliError{core::errors::kEnrollmentInvalid, std::move(detail)};
}

// hex_member: the bytes of hex member `name`, which must decode to `expected` bytes.
std::expected<SecretBytes, CliError> hex_member(std::string_view name, std::string_view hex,
                                                std::size_t expected) {
  auto bytes = core::hex_decode_secret(hex);
  if (!bytes) return std::unexpected(rejected(concat(name, ": bad hex: ", bytes.error())));
  if (bytes->size() != expected) {
    return std::unexpected(
        rejected(concat(name, ": want ", expected, " bytes, got ", bytes->size())));
  }
  return std::move(*bytes);
}

std::expected<core::Config, CliError> config_from_blob(const core::StringRecord& blob) {
  std::string_view host = core::trim_white_space(blob.values[kPop]);
  if (host.empty()) return std::unexpected(rejected("enrollment blob carried an empty pop/host"));
  auto agent_id = hex_member("agent_id", blob.values[kAgentId], 16);
  if (!agent_id) return std::unexpected(agent_id.error());
  auto l2 = hex_member("l2", blob.values[kL2], 16);
  if (!l2) return std::unexpected(l2.error());
  auto vault_id = hex_member("vault_id", blob.values[kVaultId], 32);
  if (!vault_id) return std::unexpected(vault_id.error());

  std::array<std::uint8_t, kDeviceIdLen> device_id{};
  if (auto drawn = core::random_fill(device_id); !drawn) {
    return std::unexpected(rejected(concat("RNG failure: ", drawn.error())));
  }
  return core::Config{concat(kVaultScheme, host), core::hex_encode(*vault_id),
                      core::hex_encode(*agent_id), core::hex_encode(*l2),
                      core::hex_encode(device_id)};
}

}  // namespace

std::expected<SecretBytes, std::string> decode_operator_base64url(std::string_view text) {
  text = core::trim_white_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = core::base64url_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  SecretBytes out(*bytes);
  core::wipe(*bytes);
  return out;
}

std::expected<core::Config, CliError> decode_enrollment(std::string_view blob_text,
                                                        std::string_view key_text) {
  auto key = decode_operator_base64url(key_text);
  if (!key) return std::unexpected(rejected(concat("base64url decode: ", key.error())));
  if (key->size() != kEnrollmentKeyLen) {
    return std::unexpected(
        rejected("enrollment key must be 32 bytes (base64url of a 256-bit key)"));
  }
  auto sealed = decode_operator_base64url(blob_text);
  if (!sealed) return std::unexpected(rejected(concat("base64url decode: ", sealed.error())));
  // Why the blob did not open (too short, wrong tag) is not told: both mean the same to
  // the operator, and neither may hint at the key.
  auto plaintext = core::aead_open(*key, *sealed);
  if (!plaintext) {
    return std::unexpected(
        rejected("enrollment blob did not authenticate \u2014 wrong key or corrupt blob"));
  }
  auto blob = core::parse_string_record(*plaintext, kBlobMembers, core::UnknownMembers::Ignore);
  if (!blob) return std::unexpected(rejected(concat("enrollment blob JSON: ", blob.error())));
  return config_from_blob(*blob);
}

}  // namespace tarnvale::cli
