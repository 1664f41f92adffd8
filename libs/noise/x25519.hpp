#pragma once
// X25519 (RFC 7748) on raw 32-byte keys. Private keys live in wiping buffers; OpenSSL's
// own copy of a private key is wiped when its handle is freed.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::noise {

inline constexpr std::size_t kKeyLen = 32;

using PublicKey = std::array<std::uint8_t, kKeyLen>;

// public_key_of: X25519(private_key, base point). Fails with TR-0005 when the private key
// is not 32 bytes or OpenSSL refuses it.
std::expected<PublicKey, core::TarnvaleError> public_key_of(const core::SecretBytes& private_key);

// dh: the 32-byte shared secret X25519(private_key, peer_public). Fails with TR-0005 when
// a key is not 32 bytes, or when the result would be all zeros (the peer key is a
// low-order point that would make the secret known to anyone); callers that hold a
// peer's key from the network report that as the peer's fault instead.
std::expected<core::SecretBytes, core::TarnvaleError> dh(const core::SecretBytes& private_key,
                                                         core::ByteView peer_public);

// random_private_key: 32 fresh bytes from the operating system's random source, or that
// source's error text.
std::expected<core::SecretBytes, std::string> random_private_key();

}  // namespace tarnvale::noise
