#pragma once
// The enrollment blob and key that a vault operator hands over.
//
// Both texts are base64url (padded or not, surrounding white space ignored). The key is
// 32 bytes, an AES-256-GCM key; the blob is a sealed value (nonce 12 || ciphertext ||
// tag 16, empty associated data) under that key, whose plaintext is the JSON object
//   {"agent_id": hex 16 bytes, "l2": hex 16 bytes, "vault_id": hex 32 bytes,
//    "pop": vault host}
// (all four required, each once; other members ignored). Opening the blob proves that
// blob and key belong together, not that the host inside it is the operator's vault.

#include <expected>
#include <string>
#include <string_view>

#include "libs/core/config.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::cli {

// decode_operator_base64url: trims white space, drops trailing "=" and decodes base64url
// without padding. The error is the decoder's message.
std::expected<core::SecretBytes, std::string> decode_operator_base64url(std::string_view text);

// decode_enrollment: opens `blob_text` with `key_text` and returns the Config to store,
// with a fresh random device_id and every identifier in lower-case hex. Every failure is
// a CliError TR-2001 whose detail names the failing step; key material never appears in
// it. No I/O besides the random source.
std::expected<core::Config, core::CliError> decode_enrollment(std::string_view blob_text,
                                                              std::string_view key_text);

}  // namespace tarnvale::cli
