#pragma once
// CipherState: the Noise cipher key `k` and its nonce counter `n`, with AES-256-GCM.
//
// Noise nonce for AES-GCM (12 bytes):
//   4 zero bytes || n as an 8-byte big-endian integer
// A ciphertext is the encrypted bytes followed by the 16-byte GCM tag; the associated
// data is supplied by the caller (the symmetric state passes its handshake hash).
//
// Unlike the general Noise cipher state this one never passes data through unencrypted:
// encrypting or decrypting without a key is an invariant failure (TR-0005).

#include <cstdint>
#include <expected>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::noise {

inline constexpr std::size_t kCipherKeyLen = 32;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;

class CipherState {
 public:
  CipherState() = default;

  // initialize_key: sets `k` (32 bytes, taken over and wiped on release) and resets `n`.
  void initialize_key(core::SecretBytes key) noexcept;
  bool has_key() const noexcept { return !key_.empty(); }
  std::uint64_t nonce() const noexcept { return nonce_; }

  // encrypt_with_ad: AES-256-GCM of `plaintext` under `k`, nonce(n) and `ad`; returns
  // ciphertext || tag and advances `n`. TR-0005 without a key, at the last nonce value
  // (2^64 - 1, reserved) or if the cipher fails.
  std::expected<core::Bytes, core::TarnvaleError> encrypt_with_ad(core::ByteView ad,
                                                                  core::ByteView plaintext);

  // decrypt_with_ad: opens ciphertext || tag. TR-0005 without a key (checked first) or at
  // the last nonce value, TR-0010 when shorter than the tag, TR-0003 when the tag does not
  // verify. `n` advances only on success; a failure releases no plaintext.
  std::expected<core::SecretBytes, core::TarnvaleError> decrypt_with_ad(core::ByteView ad,
                                                                        core::ByteView ciphertext);

 private:
  core::SecretBytes key_;  // empty while absent
  std::uint64_t nonce_ = 0;
};

}  // namespace tarnvale::noise
