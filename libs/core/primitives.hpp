#pragma once
// The symmetric toolbox: AES-GCM in one fixed framing, HKDF-SHA256, HMAC-SHA256, a
// constant-time tag comparison, the random source and the named key derivations.
//
// Sealed value (the only AEAD framing the program uses; associated data always empty):
//   nonce (12 bytes, fresh random) || ciphertext (n bytes) || GCM tag (16 bytes)
// A sealed value is exactly 28 bytes longer than its plaintext. A 16-byte key selects
// AES-128-GCM, a 32-byte key AES-256-GCM; no other key length is accepted.
//
// Every function is a pure function of its arguments apart from the random source, holds
// no shared mutable state and may run on any thread. OpenSSL algorithms are fetched once
// per process and reused (implicit fetches take global locks on every call).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::core {

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;  // 28
inline constexpr std::size_t kHkdfMaxLen = 255 * 32;               // 8160

using Sha256Tag = std::array<std::uint8_t, 32>;

// aead_seal: seals `plaintext` under `key` with a fresh nonce. Fails with TR-0001 for a
// key that is neither 16 nor 32 bytes (checked first), TR-0005 if the cipher fails.
std::expected<Bytes, TarnvaleError> aead_seal(ByteView key, ByteView plaintext);

// aead_open: opens nonce || ciphertext || tag. Fails with TR-0010 when shorter than 28
// bytes (checked before the key), TR-0001 for another key length, TR-0003 when the tag
// does not verify (no plaintext is released), TR-0005 if the cipher cannot be set up.
std::expected<SecretBytes, TarnvaleError> aead_open(ByteView key, ByteView sealed);

// hkdf_sha256: HKDF-Extract then HKDF-Expand (RFC 5869). An absent salt means 32 zero
// bytes; a given salt must be 32 bytes. `length` is 1..8160: a larger request is a
// programming error and stops the program.
SecretBytes hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, ByteView info,
                        std::size_t length);

// hmac_sha256: the full 32-byte HMAC-SHA256 tag of `data` under `key` (any length).
// Fails with TR-0005 only if the MAC cannot be set up.
std::expected<Sha256Tag, TarnvaleError> hmac_sha256(ByteView key, ByteView data);

// sha256: the digest of `data`.
Sha256Tag sha256(ByteView data);

// tags_equal: compares two 16-byte tags in time independent of where they differ.
bool tags_equal(std::span<const std::uint8_t, 16> expected,
                std::span<const std::uint8_t, 16> actual) noexcept;

// random_fill: fills `out` from the operating system's cryptographic random source, or
// returns the system error text.
std::expected<void, std::string> random_fill(std::span<std::uint8_t> out);
// random_bytes: as random_fill, but a failing random source stops the program: nothing
// may proceed with weak randomness.
void random_bytes(std::span<std::uint8_t> out);

// The sidecar key label: a 12-byte build setting shared by every reader and writer of
// the sealed configuration file.
std::string_view sidecar_key_label() noexcept;

// sidecar_aead_key: HKDF(label, info "key") -> 16 bytes, AES-128-GCM key of tarnvale.conf.
SecretBytes sidecar_aead_key();
// sidecar_hmac_key: HKDF(label, info "hmac") -> 16 bytes, HMAC key of tarnvale.conf.
SecretBytes sidecar_hmac_key();
// envelope_key: HKDF(vault id, info "trt-envelope") -> 16 bytes, token envelope key.
SecretBytes envelope_key(ByteView vault_id);
// field_key: HKDF(L2, info "tarnvale-field-" + field id) -> 32 bytes, one field's key.
SecretBytes field_key(ByteView l2, std::string_view field_id);

// decrypt_field: opens a tier-2 vault field given as standard base64 of a sealed value.
// TR-0002 when the text is not canonical base64, TR-0010/TR-0003 from aead_open, TR-0006
// when the plaintext is not UTF-8. Every key copy is wiped on every path.
std::expected<SecretBytes, TarnvaleError> decrypt_field(ByteView l2, std::string_view field_id,
                                                        std::string_view ciphertext_b64);

// utf8_error_offset: the offset of the first byte that does not start a well-formed UTF-8
// sequence (overlongs and surrogates are not well-formed), or nothing for valid text.
std::optional<std::size_t> utf8_error_offset(ByteView bytes) noexcept;
// is_valid_utf8: true when `bytes` is well-formed UTF-8.
bool is_valid_utf8(ByteView bytes) noexcept;

}  // namespace tarnvale::core
