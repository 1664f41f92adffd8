// The symmetric state: no plaintext passes without a key, a failed decrypt moves nothing,
// and the nonce is four zero bytes then n big-endian.

#include <gtest/gtest.h>

#include <array>

#include <openssl/evp.h>

#include "libs/core/ossl.hpp"
#include "libs/noise/symmetric_state.hpp"

namespace tarnvale::noise {
namespace {

using core::as_bytes;
using core::Bytes;

// Tests the rules for key, hash and nonce beneath the handshake. A SymmetricState starts with a
// hash made from the protocol name and without a key; mix_key supplies one, and each successful
// encrypt or decrypt then advances both hash and nonce. Two states given the same inputs in the
// same order stay equal, which lets a sender and a receiver be compared. CipherState is checked
// against a direct OpenSSL computation.
TEST(SymmetricStateTest, RefusesToEncryptOrDecryptBeforeAKeyExists) {
  SymmetricState state("Noise_IK_25519_AESGCM_SHA256");
  HandshakeHash before = state.handshake_hash();

  auto sealed = state.encrypt_and_hash(as_bytes("payload"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().code, "TR-0005");
  // 32 bytes leave room for a 16-byte tag, so the missing key is the reason for the refusal, not
  // the length.
  auto opened = state.decrypt_and_hash(Bytes(32, 0));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "TR-0005");
  EXPECT_EQ(state.handshake_hash(), before);
}

TEST(SymmetricStateTest, ShortNameIsPaddedIntoTheHash) {
  SymmetricState state("Noise_IK_25519_AESGCM_SHA256");
  // The name has 28 bytes and the hash 32, so four zero bytes follow it.
  HandshakeHash expected{};
  std::string_view name = "Noise_IK_25519_AESGCM_SHA256";
  std::copy(name.begin(), name.end(), expected.begin());
  EXPECT_EQ(state.handshake_hash(), expected);
}

TEST(SymmetricStateTest, FailedDecryptLeavesHashAndNonceWhereTheyWere) {
  SymmetricState sender("proto");
  SymmetricState receiver("proto");
  sender.mix_key(as_bytes("shared input"));
  receiver.mix_key(as_bytes("shared input"));

  auto ciphertext = sender.encrypt_and_hash(as_bytes("hello"));
  ASSERT_TRUE(ciphertext);
  HandshakeHash before = receiver.handshake_hash();

  // Both lengths are below the 16 bytes of a tag.
  for (std::size_t cut : {std::size_t{0}, std::size_t{15}}) {
    auto truncated = receiver.decrypt_and_hash(core::ByteView(*ciphertext).first(cut));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().code, "TR-0010");
  }
  Bytes altered = *ciphertext;
  altered.back() ^= 0x01;
  auto refused = receiver.decrypt_and_hash(altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "TR-0003");
  EXPECT_EQ(receiver.handshake_hash(), before);
  // Had a failure used up a nonce, the next decrypt would run with 1 on data sealed under 0 and
  // fail.
  EXPECT_EQ(receiver.cipher().nonce(), 0u);

  // The untouched ciphertext still opens: the failures above advanced nothing.
  auto opened = receiver.decrypt_and_hash(*ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), "hello");
  EXPECT_EQ(receiver.handshake_hash(), sender.handshake_hash());
  EXPECT_EQ(receiver.cipher().nonce(), 1u);
}

TEST(CipherStateTest, NonceIsFourZeroBytesThenCounterBigEndian) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  CipherState cipher;
  cipher.initialize_key(core::SecretBytes(core::ByteView(key)));
  // Uses up n = 0, whose nonce is all zeros in either byte order. Only the second call, with n =
  // 1, can show where the counter's low byte goes.
  ASSERT_TRUE(cipher.encrypt_with_ad(as_bytes("ad"), as_bytes("first")));
  auto second = cipher.encrypt_with_ad(as_bytes("ad"), as_bytes("second"));
  ASSERT_TRUE(second);

  // The same operation done directly with nonce 00 00 00 00 | 00 .. 00 01.
  std::array<std::uint8_t, 12> nonce{};
  nonce[11] = 1;
  core::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  int len = 0;
  // With a null output pointer OpenSSL takes the bytes as associated data, which must come before
  // the plaintext.
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, as_bytes("ad").data(), 2), 1);
  Bytes expected(6 + 16);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), expected.data(), &len, as_bytes("second").data(), 6), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), expected.data() + len, &len), 1);
  // The tag can be read only after the final call; it goes right behind the six bytes of
  // ciphertext.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, expected.data() + 6), 1);
  EXPECT_EQ(*second, expected);
}

}  // namespace
}  // namespace tarnvale::noise
