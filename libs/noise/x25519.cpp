/*
 * Wraps OpenSSL's X25519 so that raw private bytes become a key handle once and later exchanges
 * reuse it. Both generate and public_key_of go through from_private, so the length check and the
 * public key derivation sit in one place. When an OpenSSL call fails, the thread's error queue is
 * emptied so that a later call does not find stale entries.
 */
#include "libs/noise/x25519.hpp"

#include <openssl/err.h>

#include "libs/core/primitives.hpp"

namespace tarnvale::noise {
namespace {

using core::errors::kInternal;

// private_pkey: an OpenSSL handle on a raw X25519 private key, or null.
core::EvpPkeyPtr private_pkey(const core::SecretBytes& private_key) {
  // OpenSSL is told to read 32 bytes whatever the buffer holds, so a shorter key has to be turned
  // away first.
  if (private_key.size() != kKeyLen) return nullptr;
  return core::EvpPkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
}

}  // namespace

std::expected<KeyPair, core::TarnvaleError> KeyPair::from_private(
    const core::SecretBytes& private_key) {
  auto pkey = private_pkey(private_key);
  PublicKey public_key{};
  // `len` goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // check on it.
  std::size_t len = public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &len) != 1 ||
      len != public_key.size()) {
    ERR_clear_error();
    return std::unexpected(kInternal);
  }
  return KeyPair(std::move(pkey), public_key);
}

std::expected<KeyPair, std::string> KeyPair::generate() {
  auto private_key = random_private_key();
  if (!private_key) return std::unexpected(private_key.error());
  auto pair = from_private(*private_key);
  // from_private reports a TarnvaleError while this function promises text, so only the technical
  // message is carried over.
  if (!pair) return std::unexpected(std::string(pair.error().tech_msg));
  return std::move(*pair);
}

std::expected<core::SecretBytes, core::TarnvaleError> KeyPair::dh(
    core::ByteView peer_public) const {
  if (peer_public.size() != kKeyLen) return std::unexpected(kInternal);
  core::EvpPkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), kKeyLen));
  if (!peer) {
    ERR_clear_error();
    return std::unexpected(kInternal);
  }
  core::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  // Being a wiping buffer, `shared` leaves no partial secret behind when the derivation fails.
  core::SecretBytes shared(kKeyLen);
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer key); that refusal surfaces here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kKeyLen) {
    ERR_clear_error();
    return std::unexpected(kInternal);
  }
  return shared;
}

std::expected<PublicKey, core::TarnvaleError> public_key_of(const core::SecretBytes& private_key) {
  auto pair = KeyPair::from_private(private_key);
  if (!pair) return std::unexpected(pair.error());
  return pair->public_key();
}

std::expected<core::SecretBytes, std::string> random_private_key() {
  core::SecretBytes key(kKeyLen);
  if (auto ok = core::random_fill(key.span()); !ok) return std::unexpected(ok.error());
  return key;
}

}  // namespace tarnvale::noise
