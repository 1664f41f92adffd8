#include "libs/core/primitives.hpp"

#include "libs/core/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "libs/core/codec.hpp"
#include "libs/core/ossl.hpp"

#ifndef TARNVALE_SIDECAR_KEY_LABEL
#error "TARNVALE_SIDECAR_KEY_LABEL must be set by the build"
#endif

namespace tarnvale::core {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Algorithms fetched once per process and shared by every thread (fetched objects are
// immutable and reference-counted, so concurrent use is safe). HMAC also gets a context
// with SHA-256 already set: naming the digest in each call's parameters would make
// OpenSSL fetch it by name again every time. Each call works on its own copy
// (EVP_MAC_CTX_dup only reads the template), so the template is never written after start.
// OpenSSL 3.0 cannot copy an HKDF context, so HKDF still names its digest per call.
struct Algorithms {
  EvpCipherPtr aes128gcm{EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)};
  EvpCipherPtr aes256gcm{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  EvpMacPtr hmac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  EvpKdfPtr hkdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
  EvpMdPtr sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  EvpMacCtxPtr hmac_sha256;

  Algorithms() {
    if (!aes128gcm || !aes256gcm || !hmac || !hkdf || !sha256) {
      fatal("OpenSSL lacks AES-GCM, HMAC, HKDF or SHA-256");
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_ALG_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    hmac_sha256.reset(EVP_MAC_CTX_new(hmac.get()));
    if (!hmac_sha256 || EVP_MAC_CTX_set_params(hmac_sha256.get(), params) != 1) {
      fatal("OpenSSL cannot set up HMAC-SHA256");
    }
  }
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

const EVP_CIPHER* cipher_for(std::size_t key_len) {
  if (key_len == 16) return algorithms().aes128gcm.get();
  if (key_len == 32) return algorithms().aes256gcm.get();
  return nullptr;
}

int to_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::expected<void, std::string> random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), to_int(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(std::string(buf));
  }
  return {};
}

void random_bytes(std::span<std::uint8_t> out) {
  if (auto ok = random_fill(out); !ok) {
    std::fprintf(stderr, "random source failed: %s\n", ok.error().c_str());
    std::abort();
  }
}

std::expected<Bytes, TarnvaleError> aead_seal(ByteView key, ByteView plaintext) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(errors::kInvalidKeyLength);
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kSealOverhead) {
    return std::unexpected(errors::kInternal);
  }

  Bytes out(plaintext.size() + kSealOverhead);
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = out.data() + kNonceLen;
  std::uint8_t* tag = body + plaintext.size();
  random_bytes({nonce, kNonceLen});

  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) {
    return std::unexpected(errors::kInternal);
  }
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), body, &written, plaintext.data(),
                                              to_int(plaintext.size())) != 1) {
    return std::unexpected(errors::kInternal);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + written, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, to_int(kTagLen), tag) != 1) {
    return std::unexpected(errors::kInternal);
  }
  return out;
}

std::expected<SecretBytes, TarnvaleError> aead_open(ByteView key, ByteView sealed) {
  if (sealed.size() < kSealOverhead) return std::unexpected(errors::kCiphertextTruncated);
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(errors::kInvalidKeyLength);

  ByteView nonce = sealed.first(kNonceLen);
  ByteView body = sealed.subspan(kNonceLen, sealed.size() - kSealOverhead);
  ByteView tag = sealed.last(kTagLen);

  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return std::unexpected(errors::kInternal);
  }
  SecretBytes plain(body.size());
  int written = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, body.data(), to_int(body.size())) != 1) {
    return std::unexpected(errors::kInternal);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, to_int(kTagLen),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::unexpected(errors::kInternal);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1) {
    // `plain` is wiped by its destructor: nothing of an unauthenticated plaintext leaves.
    return std::unexpected(errors::kDecryptFailed);
  }
  return plain;
}

SecretBytes hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, ByteView info,
                        std::size_t length) {
  static constexpr std::uint8_t kZeroSalt[32] = {};
  if (length == 0 || length > kHkdfMaxLen) fatal("HKDF expand failed despite length check");
  ByteView salt_bytes = salt ? *salt : ByteView(kZeroSalt, sizeof kZeroSalt);
  if (salt_bytes.size() != 32) fatal("HKDF salt must be 32 bytes");

  EvpKdfCtxPtr ctx(EVP_KDF_CTX_new(algorithms().hkdf.get()));
  // OpenSSL wants non-null pointers even for empty inputs.
  static constexpr std::uint8_t kEmpty[1] = {0};
  auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? kEmpty : v.data()); };
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt_bytes), salt_bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    fatal("HKDF expand failed despite length check");
  }
  return out;
}

std::expected<Sha256Tag, TarnvaleError> hmac_sha256(ByteView key, ByteView data) {
  static constexpr std::uint8_t kEmpty[1] = {0};
  EvpMacCtxPtr ctx(EVP_MAC_CTX_dup(algorithms().hmac_sha256.get()));
  const std::uint8_t* key_ptr = key.empty() ? kEmpty : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), key_ptr, key.size(), nullptr) != 1) {
    return std::unexpected(errors::kInternal);
  }
  Sha256Tag tag{};
  std::size_t out_len = 0;
  if ((!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) ||
      EVP_MAC_final(ctx.get(), tag.data(), &out_len, tag.size()) != 1 || out_len != tag.size()) {
    return std::unexpected(errors::kInternal);
  }
  return tag;
}

Sha256Tag sha256(ByteView data) {
  Sha256Tag out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, algorithms().sha256.get(), nullptr) !=
      1) {
    fatal("SHA-256 failed");
  }
  return out;
}

bool tags_equal(std::span<const std::uint8_t, 16> expected,
                std::span<const std::uint8_t, 16> actual) noexcept {
  // CRYPTO_memcmp ORs the XOR of every byte pair and decides once at the end.
  return CRYPTO_memcmp(expected.data(), actual.data(), 16) == 0;
}

std::string_view sidecar_key_label() noexcept {
  static constexpr std::string_view kLabel = TARNVALE_SIDECAR_KEY_LABEL;
  static_assert(kLabel.size() == 12, "the sidecar key label is 12 bytes");
  return kLabel;
}

SecretBytes sidecar_aead_key() {
  return hkdf_sha256(as_bytes(sidecar_key_label()), std::nullopt, as_bytes("key"), 16);
}

SecretBytes sidecar_hmac_key() {
  return hkdf_sha256(as_bytes(sidecar_key_label()), std::nullopt, as_bytes("hmac"), 16);
}

SecretBytes envelope_key(ByteView vault_id) {
  return hkdf_sha256(vault_id, std::nullopt, as_bytes("trt-envelope"), 16);
}

SecretBytes field_key(ByteView l2, std::string_view field_id) {
  std::string info = "tarnvale-field-";
  info += field_id;
  return hkdf_sha256(l2, std::nullopt, as_bytes(info), 32);
}

std::expected<SecretBytes, TarnvaleError> decrypt_field(ByteView l2, std::string_view field_id,
                                                        std::string_view ciphertext_b64) {
  auto sealed = base64_decode(ciphertext_b64);
  if (!sealed) return std::unexpected(errors::kBase64Decode);
  SecretBytes l2_copy(l2);
  SecretBytes key = field_key(l2_copy, field_id);
  auto plain = aead_open(key, *sealed);
  if (!plain) return std::unexpected(plain.error());
  if (!is_valid_utf8(*plain)) return std::unexpected(errors::kNotUtf8);
  return plain;
}

std::optional<std::size_t> utf8_error_offset(ByteView bytes) noexcept {
  const std::string_view text = as_text(bytes);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

bool is_valid_utf8(ByteView bytes) noexcept { return !utf8_error_offset(bytes).has_value(); }

}  // namespace tarnvale::core
