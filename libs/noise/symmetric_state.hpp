#pragma once
// SymmetricState: the running state of one Noise handshake (chaining key `ck`, handshake
// hash `h` and the cipher state), with the operations of the Noise framework's symmetric
// half. `ck` and `k` are secrets and are wiped when the state is released, on every path;
// `h` is public.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"
#include "libs/noise/cipher_state.hpp"

namespace tarnvale::noise {

inline constexpr std::size_t kHashLen = 32;

using HandshakeHash = std::array<std::uint8_t, kHashLen>;

class SymmetricState {
 public:
  // SymmetricState: InitializeSymmetric(protocol_name). A name of at most 32 bytes is
  // padded with zeros into `h`, a longer one is hashed; `ck` = `h`; no cipher key.
  explicit SymmetricState(std::string_view protocol_name);

  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  // mix_hash: h = SHA-256(h || data).
  void mix_hash(core::ByteView data);

  // mix_key: HKDF-SHA256(ikm, salt = ck, empty info, 64 bytes) -> ck = bytes 0..31,
  // k = bytes 32..63, n = 0. The HKDF output is wiped before returning.
  void mix_key(core::ByteView input_key_material);

  // encrypt_and_hash: ciphertext = AES-256-GCM(k, nonce(n), ad = h, plaintext) with its
  // tag; n += 1; mix_hash(ciphertext). TR-0005 without a key or if the cipher fails;
  // the state is unchanged on failure.
  std::expected<core::Bytes, core::TarnvaleError> encrypt_and_hash(core::ByteView plaintext);

  // decrypt_and_hash: the inverse of encrypt_and_hash. TR-0005 without a key, TR-0010
  // for fewer than 16 bytes, TR-0003 when the tag does not verify. On failure neither `h`
  // nor `n` moves.
  std::expected<core::SecretBytes, core::TarnvaleError> decrypt_and_hash(core::ByteView ciphertext);

  const HandshakeHash& handshake_hash() const noexcept { return h_; }
  const CipherState& cipher() const noexcept { return cipher_; }

 private:
  core::SecretBytes ck_;
  HandshakeHash h_{};
  CipherState cipher_;
};

}  // namespace tarnvale::noise
