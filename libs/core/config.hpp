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

}  // namespace tarnvale::core
