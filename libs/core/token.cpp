#include "libs/core/token.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <zlib.h>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"

namespace tarnvale::core {
namespace {

using Checksum = std::array<std::uint8_t, 4>;

Checksum checksum_bytes(std::uint32_t crc) {
  return {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
          static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

void wipe_text(std::string& text) {
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// seal_envelope: aead_seal(envelope_key(vault id), L1 || agent id).
std::expected<Bytes, TarnvaleError> seal_envelope(ByteView vault_id, ByteView agent_id,
                                                  ByteView l2) {
  SecretBytes plain(kEnvelopePlainLen);
  std::copy_n(l2.begin(), kL1Len, plain.data());
  std::copy(agent_id.begin(), agent_id.end(), plain.data() + kL1Len);
  SecretBytes key = envelope_key(vault_id);
  return aead_seal(key, plain);
}

CliError rejected(std::string_view detail) {
  return CliError{errors::kInvalidToken, std::string(detail)};
}

}  // namespace

std::uint32_t token_checksum(std::string_view text) noexcept {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<std::uint32_t>(crc);
}

std::expected<SecretBytes, TarnvaleError> mint_wire_token(ByteView vault_id, ByteView agent_id,
                                                          ByteView l2) {
  if (vault_id.size() != kVaultIdLen || agent_id.size() != kAgentIdLen || l2.size() != 16) {
    return std::unexpected(errors::kInternal);
  }
  auto envelope = seal_envelope(vault_id, agent_id, l2);
  if (!envelope) return std::unexpected(envelope.error());

  SecretBytes raw(kTokenRawLen);
  raw[0] = kTokenFormat;
  std::copy(vault_id.begin(), vault_id.end(), raw.data() + 1);
  std::copy(envelope->begin(), envelope->end(), raw.data() + 1 + kVaultIdLen);
  wipe(*envelope);

  std::string body = base64url_encode(raw);
  SecretBytes token(kTokenLen);
  char* out = reinterpret_cast<char*>(token.data());
  std::copy(kTokenPrefix.begin(), kTokenPrefix.end(), out);
  std::copy(body.begin(), body.end(), out + kTokenPrefix.size());
  wipe_text(body);

  std::string checksum =
      base64url_encode(checksum_bytes(token_checksum(token.text().substr(0, kTokenBodyEnd))));
  out[kTokenBodyEnd] = '.';
  std::copy(checksum.begin(), checksum.end(), out + kTokenBodyEnd + 1);
  return token;
}

std::expected<SecretBytes, TarnvaleError> mint_wire_token(const LoadedConfig& config) {
  return mint_wire_token(config.vault_id, config.agent_id, config.l2);
}

std::expected<WireTokenIdentity, CliError> verify_wire_token(std::string_view token,
                                                             ByteView vault_id) {
  if (token.size() != kTokenLen || !token.starts_with(kTokenPrefix) ||
      token[kTokenBodyEnd] != '.') {
    return std::unexpected(rejected("token format"));
  }
  // The checksum guards the text itself, so it is checked before the text is decoded.
  std::string_view text = token.substr(0, kTokenBodyEnd);
  auto checksum = base64url_decode(token.substr(kTokenBodyEnd + 1));
  if (!checksum || checksum->size() != 4) return std::unexpected(rejected("token format"));
  Checksum expected = checksum_bytes(token_checksum(text));
  if (!std::ranges::equal(*checksum, expected)) return std::unexpected(rejected("token checksum"));
  auto raw = base64url_decode(text.substr(kTokenPrefix.size()));
  if (!raw || raw->size() != kTokenRawLen) return std::unexpected(rejected("token format"));
  if ((*raw)[0] != kTokenFormat) return std::unexpected(rejected("token format byte"));
  ByteView token_vault = ByteView(*raw).subspan(1, kVaultIdLen);
  if (!std::ranges::equal(token_vault, vault_id)) {
    return std::unexpected(rejected("token vault identifier"));
  }

  SecretBytes key = envelope_key(token_vault);
  auto plain = aead_open(key, ByteView(*raw).subspan(1 + kVaultIdLen));
  wipe(*raw);
  if (!plain) return std::unexpected(CliError{plain.error(), "token envelope"});
  if (plain->size() != kEnvelopePlainLen) return std::unexpected(rejected("token envelope"));
  ByteView opened = plain->view();
  return WireTokenIdentity{Bytes(opened.begin() + kL1Len, opened.end()),
                           SecretBytes(opened.first(kL1Len))};
}

}  // namespace tarnvale::core
