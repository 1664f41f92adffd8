#pragma once
// Enrollment blobs and keys as a vault operator would hand them over, built in the test
// with the program's own sealing primitive.

#include <string>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"

namespace tarnvale::testing {

inline constexpr std::string_view kAgentIdHex = "0102030405060708090a0b0c0d0e0f10";
inline constexpr std::string_view kL2Hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline constexpr std::string_view kVaultIdHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// blob_json: an EnrollBlob text with the given members (quoted as given).
inline std::string blob_json(std::string_view pop, std::string_view agent_id = kAgentIdHex,
                             std::string_view l2 = kL2Hex,
                             std::string_view vault_id = kVaultIdHex) {
  return std::string(R"({"agent_id":")") + std::string(agent_id) + R"(","l2":")" + std::string(l2) +
         R"(","vault_id":")" + std::string(vault_id) + R"(","pop":")" + std::string(pop) + R"("})";
}

// OperatorKey: a random 256-bit enrollment key and its base64url text (no padding).
struct OperatorKey {
  core::Bytes bytes = core::Bytes(32);
  std::string text;
  OperatorKey() {
    core::random_bytes(bytes);
    text = core::base64url_encode(bytes);
  }
};

// seal_blob: the base64url text of `plaintext` sealed under `key`.
inline std::string seal_blob(const OperatorKey& key, std::string_view plaintext) {
  auto sealed = core::aead_seal(key.bytes, core::as_bytes(plaintext));
  return sealed ? core::base64url_encode(*sealed) : std::string("seal failed");
}

}  // namespace tarnvale::testing
