#include "libs/noise/cipher_state.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <limits>
#include <utility>

#include <openssl/err.h>

#include "libs/core/ossl.hpp"

namespace tarnvale::noise {
namespace {

using core::errors::kCiphertextTruncated;
using core::errors::kDecryptFailed;
using core::errors::kInternal;

constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();
// Lengths go to OpenSSL as int; nothing in a handshake comes near this bound.
constexpr std::size_t kMaxLen = INT_MAX - kAeadTagLen;

using Nonce = std::array<std::uint8_t, kAeadNonceLen>;

Nonce nonce_bytes(std::uint64_t n) {
  Nonce out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[kAeadNonceLen - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return out;
}

const EVP_CIPHER* aes256gcm() {
  // Fetched once per process: an implicit fetch takes global locks on every call.
  static const core::EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) std::abort();
  return cipher.get();
}

// OpenSSL wants a non-null pointer even for an empty input.
const std::uint8_t* data_or_empty(core::ByteView v) {
  static constexpr std::uint8_t kEmpty[1] = {0};
  return v.empty() ? kEmpty : v.data();
}

int to_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

void CipherState::initialize_key(core::SecretBytes key) noexcept {
  key_ = std::move(key);
  nonce_ = 0;
}

std::expected<core::Bytes, core::TarnvaleError> CipherState::encrypt_with_ad(
    core::ByteView ad, core::ByteView plaintext) {
  if (key_.size() != kCipherKeyLen || nonce_ == kReservedNonce) return std::unexpected(kInternal);
  if (plaintext.size() > kMaxLen || ad.size() > kMaxLen) return std::unexpected(kInternal);

  Nonce nonce = nonce_bytes(nonce_);
  core::Bytes out(plaintext.size() + kAeadTagLen);
  core::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int ad_len = 0;
  int written = 0;
  int final_len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key_.data(), nonce.data(), nullptr) == 1;
  ok = ok &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &ad_len, data_or_empty(ad), to_int(ad.size())) == 1;
  ok = ok &&
       (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                                               to_int(plaintext.size())) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, to_int(kAeadTagLen),
                                 out.data() + plaintext.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return std::unexpected(kInternal);
  }
  ++nonce_;
  return out;
}

std::expected<core::SecretBytes, core::TarnvaleError> CipherState::decrypt_with_ad(
    core::ByteView ad, core::ByteView ciphertext) {
  if (key_.size() != kCipherKeyLen || nonce_ == kReservedNonce) return std::unexpected(kInternal);
  if (ciphertext.size() < kAeadTagLen) return std::unexpected(kCiphertextTruncated);
  if (ciphertext.size() > kMaxLen || ad.size() > kMaxLen) return std::unexpected(kInternal);

  Nonce nonce = nonce_bytes(nonce_);
  core::ByteView body = ciphertext.first(ciphertext.size() - kAeadTagLen);
  core::ByteView tag = ciphertext.last(kAeadTagLen);
  core::SecretBytes plain(body.size());
  core::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int ad_len = 0;
  int written = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key_.data(), nonce.data(), nullptr) == 1;
  ok = ok &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &ad_len, data_or_empty(ad), to_int(ad.size())) == 1;
  ok = ok && (body.empty() || EVP_DecryptUpdate(ctx.get(), plain.data(), &written, body.data(),
                                                to_int(body.size())) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, to_int(kAeadTagLen),
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
  if (!ok) {
    ERR_clear_error();
    return std::unexpected(kInternal);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1) {
    // `plain` is wiped by its destructor: nothing of an unauthenticated plaintext leaves.
    ERR_clear_error();
    return std::unexpected(kDecryptFailed);
  }
  ++nonce_;
  return plain;
}

}  // namespace tarnvale::noise
