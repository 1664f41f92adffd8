#pragma once
// X25519 (RFC 7748) on raw 32-byte keys. Private keys live in wiping buffers; OpenSSL's
// own copy of a private key is wiped when its handle is freed.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/ossl.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::noise {

inline constexpr std::size_t kKeyLen = 32;

using PublicKey = std::array<std::uint8_t, kKeyLen>;

// KeyPair: one X25519 private key held as an OpenSSL handle, with its public key computed
// once. Turning raw private bytes into a handle costs a scalar multiplication (as much as a
// Diffie-Hellman), so a key used more than once in a handshake is turned into a KeyPair
// once and every DH with it reuses the handle. Move-only; OpenSSL wipes its copy of the
// private key when the handle is freed.
class KeyPair {
 public:
  // from_private: the pair of a raw 32-byte private key. TR-0005 when the key is not 32
  // bytes or OpenSSL refuses it.
  static std::expected<KeyPair, core::TarnvaleError> from_private(
      const core::SecretBytes& private_key);

  // generate: a pair on 32 fresh bytes from the operating system's random source, or that
  // source's (or OpenSSL's) error text.
  static std::expected<KeyPair, std::string> generate();

  const PublicKey& public_key() const noexcept { return public_; }

  // dh: the 32-byte shared secret X25519(this private key, peer_public). Fails with
  // TR-0005 when the peer key is not 32 bytes, or when the result would be all zeros (the
  // peer key is a low-order point that would make the secret known to anyone); callers
  // that hold a peer's key from the network report that as the peer's fault instead.
  std::expected<core::SecretBytes, core::TarnvaleError> dh(core::ByteView peer_public) const;

 private:
  KeyPair(core::EvpPkeyPtr pkey, const PublicKey& public_key) noexcept
      : pkey_(std::move(pkey)), public_(public_key) {}

  core::EvpPkeyPtr pkey_;
  PublicKey public_;
};

// public_key_of: X25519(private_key, base point). Fails with TR-0005 when the private key
// is not 32 bytes or OpenSSL refuses it.
std::expected<PublicKey, core::TarnvaleError> public_key_of(const core::SecretBytes& private_key);

// random_private_key: 32 fresh bytes from the operating system's random source, or that
// source's error text.
std::expected<core::SecretBytes, std::string> random_private_key();

}  // namespace tarnvale::noise
