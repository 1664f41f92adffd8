/*
 * Keeps the transcript hash and the chaining key of a handshake in step with the peer. A key mix
 * replaces the chaining key and the cipher key together, while encrypting and decrypting use the
 * current hash as associated data and then absorb the ciphertext, so each tag vouches for what
 * came before it.
 */
#include "libs/noise/symmetric_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "libs/core/ossl.hpp"
#include "libs/core/primitives.hpp"

namespace tarnvale::noise {
namespace {

const EVP_MD* sha256_md() {
  static const core::EvpMdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) std::abort();
  return md.get();
}

// hash_pair: SHA-256(a || b) without copying either into a joined buffer.
HandshakeHash hash_pair(core::ByteView a, core::ByteView b) {
  HandshakeHash out{};
  core::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // SHA-256 over memory cannot fail in a sound process.
    std::abort();
  }
  return out;
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) : ck_(kHashLen) {
  if (protocol_name.size() <= kHashLen) {
    // The 28-byte kProtocolName takes this branch: `h_` starts zeroed, so 4 zero bytes follow the
    // name.
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = core::sha256(core::as_bytes(protocol_name));
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

void SymmetricState::mix_hash(core::ByteView data) { h_ = hash_pair(h_, data); }

void SymmetricState::mix_key(core::ByteView input_key_material) {
  core::SecretBytes output = core::hkdf_sha256(input_key_material, ck_.view(), {}, 2 * kHashLen);
  // The old `ck_` is the HKDF salt above, so it may be replaced only after the output exists.
  ck_ = core::SecretBytes(output.view().first(kHashLen));
  cipher_.initialize_key(core::SecretBytes(output.view().subspan(kHashLen, kCipherKeyLen)));
}

std::expected<core::Bytes, core::TarnvaleError> SymmetricState::encrypt_and_hash(
    core::ByteView plaintext) {
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (ciphertext) mix_hash(*ciphertext);
  return ciphertext;
}

std::expected<core::SecretBytes, core::TarnvaleError> SymmetricState::decrypt_and_hash(
    core::ByteView ciphertext) {
  // The tag was made over the hash as it stood before this ciphertext, so mixing the ciphertext in
  // first would make verification fail.
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (plaintext) mix_hash(ciphertext);
  return plaintext;
}

}  // namespace tarnvale::noise
