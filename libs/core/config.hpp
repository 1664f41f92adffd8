#pragma once
// The enrollment result as stored in tarnvale.conf and as handed to the rest of the program.
//
// tarnvale.conf is a TRN1 container (encrypt, then authenticate):
//   offset 0   4 bytes   magic "TRN1"
//   offset 4   16 bytes  first 16 bytes of HMAC-SHA256(sidecar_hmac_key, bytes 20..end)
//   offset 20  12 bytes  AES-GCM nonce
//   offset 32  n bytes   AES-128-GCM ciphertext of the Config JSON under sidecar_aead_key
//   offset 32+n 16 bytes GCM tag
// Bytes 20..end are exactly an aead_seal value; the smallest container is 48 bytes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::core {

// Config: five texts, serialised in this order as compact JSON.
struct Config {
  std::string vault_url;  // "https://" + vault host
  std::string vault_id;   // 64 lower-case hex digits
  std::string agent_id;   // 32 lower-case hex digits
  std::string l2;         // 32 lower-case hex digits (secret)
  std::string device_id;  // 32 lower-case hex digits
};

// LoadedConfig: the decoded configuration. Key material stays in wiping buffers.
struct LoadedConfig {
  std::string vault_url;  // as stored, not validated
  Bytes vault_id;         // 32 bytes
  SecretBytes l2;         // 16 bytes
  Bytes agent_id;         // 16 bytes
  Bytes device_id;        // 16 bytes
  SecretBytes l1;         // the first 8 bytes of l2
};

// Size of the smallest TRN1 container (empty JSON text): magic, file tag, nonce, GCM tag.
inline constexpr std::size_t kConfigMinLen = 4 + 16 + 12 + 16;
// Largest tarnvale.conf load_config reads; a real one is a few hundred bytes.
inline constexpr std::size_t kConfigMaxLen = 1 << 20;

// pack_config: wraps a JSON text in a TRN1 container (length = JSON length + 48). Fails
// with TR-2002 "TRN1 pack failed" if sealing or the HMAC cannot be done; the cause is not
// reported.
std::expected<Bytes, CliError> pack_config(ByteView json);

// unpack_config: checks and opens a TRN1 container and returns its JSON text. Checks, in
// order: length (TR-0008), magic (TR-0009), file tag over bytes 20.. compared in constant
// time (TR-0003), then the sealed value. Every failure is TR-2004 with the detail
// "config decrypt failed: <code>: <user_msg>" of the inner catalogued error.
std::expected<SecretBytes, CliError> unpack_config(ByteView container);

// save_config: writes `config` sealed to `path`. Creates the missing parent directories
// and refuses a parent that is a symbolic link; writes a fresh owner-only (0600) temporary
// file "<name>.tmp" beside the target and renames it over the target, so the target
// appears whole or not at all. Failures are TR-2002 with the write step in the detail.
std::expected<void, CliError> save_config(const std::filesystem::path& path, const Config& config);

// load_config: reads, opens and decodes the sealed configuration at `path` (the final
// path component is not followed if it is a symbolic link). TR-2003 when the file cannot
// be read; TR-2004 when it fails verification, its JSON is not exactly the five string
// members, or a member is not hex of the right length (vault_id 32 bytes; l2, agent_id,
// device_id 16 bytes, checked in that order).
std::expected<LoadedConfig, CliError> load_config(const std::filesystem::path& path);

}  // namespace tarnvale::core
