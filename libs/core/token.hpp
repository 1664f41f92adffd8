#pragma once
// The agent's wire token (TRT format), minted afresh for every gate exchange from the
// sealed configuration, and its verification on the gate's side.
//
// Raw token, 85 bytes:
//   offset 0    1 byte    format byte 0x00
//   offset 1    32 bytes  vault identifier, in clear
//   offset 33   52 bytes  envelope = aead_seal(envelope_key(vault identifier), plaintext)
//                         = nonce (12) || ciphertext (24) || tag (16)
// Envelope plaintext, 24 bytes:
//   offset 0    8 bytes   L1 key (the first 8 bytes of the L2 key)
//   offset 8    16 bytes  agent identifier
// Token text, 125 ASCII characters:
//   position 0    4 chars    "trt_"
//   position 4    114 chars  base64url without padding of the 85 raw bytes
//   position 118  1 char     "."
//   position 119  6 chars    base64url without padding of the checksum: CRC-32 (IEEE
//                            802.3, zlib's crc32) of characters 0..117, as 4 bytes, most
//                            significant first
//
// The envelope key derives from the vault identifier that travels in clear, so anyone
// holding a token can open its envelope: the token is a bearer secret and is kept in a
// wiping buffer. It only ever travels inside the encrypted handshake payload.

#include <cstdint>
#include <expected>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/config.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::core {

inline constexpr std::string_view kTokenPrefix = "trt_";
inline constexpr std::uint8_t kTokenFormat = 0x00;
inline constexpr std::size_t kVaultIdLen = 32;
inline constexpr std::size_t kAgentIdLen = 16;
inline constexpr std::size_t kL1Len = 8;
inline constexpr std::size_t kEnvelopePlainLen = kL1Len + kAgentIdLen;       // 24
inline constexpr std::size_t kEnvelopeLen = kEnvelopePlainLen + 28;          // 52
inline constexpr std::size_t kTokenRawLen = 1 + kVaultIdLen + kEnvelopeLen;  // 85
inline constexpr std::size_t kTokenBodyEnd = 4 + 114;                        // 118
inline constexpr std::size_t kTokenLen = kTokenBodyEnd + 1 + 6;              // 125

// mint_wire_token: a fresh token for the vault identifier (32 bytes), agent identifier
// (16 bytes) and L2 key (16 bytes; its first 8 bytes are the L1 key). Two tokens of the
// same inputs differ from character 48 on (fresh envelope nonce). Fails with TR-0005 when
// an input has the wrong length or sealing fails; the envelope key is wiped either way.
std::expected<SecretBytes, TarnvaleError> mint_wire_token(ByteView vault_id, ByteView agent_id,
                                                          ByteView l2);
// mint_wire_token: the same from the decoded configuration.
std::expected<SecretBytes, TarnvaleError> mint_wire_token(const LoadedConfig& config);

// token_checksum: the CRC-32 of `text` (zlib's crc32, the token's checksum function).
std::uint32_t token_checksum(std::string_view text) noexcept;

// WireTokenIdentity: what a valid token says about the agent.
struct WireTokenIdentity {
  Bytes agent_id;  // 16 bytes
  SecretBytes l1;  // 8 bytes
};

// verify_wire_token: the gate's check of a token for the vault `vault_id`, in this order:
// shape (length, prefix, dot), checksum over the text, base64url body, format byte, vault
// identifier, then the envelope. Shape, checksum, format and vault failures are TR-0004 with the
// details "token format", "token checksum", "token format byte" and "token vault identifier"; an
// envelope that does not open carries aead_open's error with the detail "token envelope".
// Whether the agent is known is the caller's question.
std::expected<WireTokenIdentity, CliError> verify_wire_token(std::string_view token,
                                                             ByteView vault_id);

}  // namespace tarnvale::core
