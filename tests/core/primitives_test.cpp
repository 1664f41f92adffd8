// Known-answer tests for the symmetric primitives (NIST GCM test cases with 96-bit IVs and
// no associated data, RFC 5869, RFC 4231), each with its negatives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"

namespace tarnvale::core {
namespace {

// Checks AES-GCM, HKDF and HMAC against published answers, then the key derivations and
// decrypt_field built on them. Inputs and answers are kept as hex and converted by these two
// helpers; this one dereferences without a check, so it is for well-formed literals only. Sealed
// data has one layout throughout: a 12-byte nonce, the ciphertext, then a 16-byte tag. The
// negative cases also fix the order of the checks, since the error reported depends on which one
// runs first.
Bytes hex(std::string_view text) { return *hex_decode(text); }
std::string hex_of(ByteView bytes) { return hex_encode(bytes); }

// All fields except the name are hex. The tag is the last 16 bytes of the final field, so an empty
// plaintext leaves just 32 digits there.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ciphertext_and_tag;
};

// 128 digits, that is 64 bytes or four AES blocks, shared by the 128-bit and 256-bit rows.
constexpr const char* kLongPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
    "a6b525b16aedf5aa0de657ba637b391aafd255";

const GcmVector kGcmVectors[] = {
    {"aes128 empty", "00000000000000000000000000000000", "000000000000000000000000", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"aes128 one block", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes128 four blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     kLongPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
     "84aa051ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
    {"aes256 empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"aes256 one block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"aes256 four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", kLongPlain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

// Puts the nonce in front of the ciphertext and tag, the order aead_open expects. The smallest
// result, for an empty plaintext, is 12 + 16 = 28 bytes.
Bytes sealed_form(const GcmVector& v) {
  Bytes sealed = hex(v.nonce);
  Bytes body = hex(v.ciphertext_and_tag);
  sealed.insert(sealed.end(), body.begin(), body.end());
  return sealed;
}

TEST(AeadOpen, OpensNistVectors) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    auto plain = aead_open(hex(v.key), sealed_form(v));
    ASSERT_TRUE(plain.has_value()) << plain.error().code;
    EXPECT_EQ(hex_of(*plain), v.plaintext);
  }
}

// Flips the lowest and the highest bit of every byte in turn, which covers the nonce, the
// ciphertext and the tag. All must end in the same error, so a caller cannot learn which part was
// changed.
TEST(AeadOpen, EveryFlippedBitFailsTheTag) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    Bytes sealed = sealed_form(v);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      for (int bit : {0, 7}) {
        Bytes altered = sealed;
        altered[i] ^= static_cast<std::uint8_t>(1 << bit);
        auto result = aead_open(hex(v.key), altered);
        ASSERT_FALSE(result.has_value()) << "byte " << i;
        EXPECT_EQ(result.error(), errors::kDecryptFailed) << "byte " << i;
      }
    }
  }
}

TEST(AeadOpen, ShortInputIsTruncatedBeforeTheKeyIsChecked) {
  // 28 bytes is the least that can hold a nonce and a tag. The 20-byte key is invalid too, yet the
  // short input is what gets reported.
  for (std::size_t len = 0; len < 28; ++len) {
    SCOPED_TRACE(len);
    Bytes sealed(len, 0);
    for (std::size_t key_len : {16u, 20u, 32u}) {
      auto result = aead_open(Bytes(key_len, 1), sealed);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), errors::kCiphertextTruncated);
    }
  }
}

TEST(AeadOpen, RejectsWrongKeyLengthsAndZeros) {
  // Exactly 28 bytes, so the length check passes and the key length is the next thing examined.
  Bytes zeros(28, 0);
  // 24 bytes is a valid AES key size in general, but only 16 and 32 are accepted here.
  for (std::size_t key_len : {0u, 8u, 15u, 17u, 20u, 24u, 31u, 33u, 64u}) {
    SCOPED_TRACE(key_len);
    auto result = aead_open(Bytes(key_len, 7), zeros);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), errors::kInvalidKeyLength);
  }
  // With an acceptable key the same zeros get as far as the tag and fail there.
  auto result = aead_open(Bytes(16, 7), zeros);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), errors::kDecryptFailed);
}

TEST(AeadSeal, RoundTripsWithFreshNonces) {
  for (std::size_t key_len : {16u, 32u}) {
    SCOPED_TRACE(key_len);
    Bytes key(key_len, 0x42);
    // 15, 16 and 17 lie around the AES block size. GCM does not pad, so the output is always the
    // input length plus 28.
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
      Bytes plain(len, 0x5a);
      auto first = aead_seal(key, plain);
      auto second = aead_seal(key, plain);
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->size(), len + 28);
      // The first 12 bytes are the nonce. Two seals under one key must differ there, because a
      // repeated nonce breaks GCM's protection.
      EXPECT_NE(Bytes(first->begin(), first->begin() + 12),
                Bytes(second->begin(), second->begin() + 12));
      auto opened = aead_open(key, *first);
      ASSERT_TRUE(opened);
      EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plain);
    }
  }
}

TEST(AeadSeal, RejectsWrongKeyLengths) {
  for (std::size_t key_len : {0u, 8u, 24u, 33u}) {
    auto result = aead_seal(Bytes(key_len, 1), as_bytes("x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), errors::kInvalidKeyLength);
  }
}

TEST(Hkdf, Rfc5869CaseWithoutSaltAndInfo) {
  // 42 bytes need two SHA-256 blocks, the second cut to 10 bytes, so this covers a partial last
  // block as well.
  auto okm = hkdf_sha256(Bytes(22, 0x0b), std::nullopt, {}, 42);
  EXPECT_EQ(hex_of(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 5869 defines a missing salt as one hash length of zeros. Keys derived without a salt depend
// on this equivalence.
TEST(Hkdf, AbsentSaltEqualsThirtyTwoZeroBytes) {
  Bytes zero_salt(32, 0);
  auto implicit = hkdf_sha256(as_bytes("ikm"), std::nullopt, as_bytes("info"), 64);
  auto explicit_salt = hkdf_sha256(as_bytes("ikm"), ByteView(zero_salt), as_bytes("info"), 64);
  EXPECT_EQ(hex_of(implicit), hex_of(explicit_salt));
}

TEST(Hkdf, ExplicitSaltAndInfo) {
  Bytes salt = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto okm =
      hkdf_sha256(as_bytes("input keying material"), ByteView(salt), as_bytes("tarnvale-info"), 64);
  EXPECT_EQ(hex_of(okm),
            "4df3a7873106f7707ff66b40bb2e735b1bc15d9cd560c7b4b261e0e78e514eba52fb74d2c3fff5ec3225"
            "86a5e54d1956e7c9356640e522db058b79dec23c1155");
}

TEST(HkdfDeathTest, LengthBeyondLimitStopsTheProgram) {
  // HKDF can expand to at most 255 blocks of 32 bytes, 8160 in all, so 8161 is the first length
  // refused. Exceeding it ends the process instead of returning an error, so callers must pass
  // lengths within the limit.
  EXPECT_DEATH(hkdf_sha256(as_bytes("k"), std::nullopt, {}, 8161),
               "HKDF expand failed despite length check");
}

// Key and data are held as bytes because several cases are not text; the tag stays as hex for
// comparison.
struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  const char* tag;
};

TEST(Hmac, Rfc4231Vectors) {
  // In cases 6 and 7 the key has 131 bytes, more than SHA-256's 64-byte block, so HMAC must hash
  // it first. Case 7 has data longer than a block too.
  const HmacVector vectors[] = {
      {"case 1", Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", Bytes(131, 0xaa),
       to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       to_bytes("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto tag = hmac_sha256(v.key, v.data);
    ASSERT_TRUE(tag);
    EXPECT_EQ(hex_of(*tag), v.tag);
  }
}

TEST(TagsEqual, ComparesAllSixteenBytes) {
  std::array<std::uint8_t, 16> a{}, b{};
  a.fill(9);
  b.fill(9);
  EXPECT_TRUE(tags_equal(a, b));
  for (std::size_t i = 0; i < 16; ++i) {
    auto c = b;
    // One bit differs at one position per round, so a comparison that skipped any of the 16 bytes
    // would fail here.
    c[i] ^= 0x80;
    EXPECT_FALSE(tags_equal(a, c)) << i;
  }
}

TEST(Derivations, HaveTheirLengthsAndSeparateDomains) {
  Bytes vault_id(32, 3), l2(16, 4);
  EXPECT_EQ(sidecar_aead_key().size(), 16u);
  EXPECT_EQ(sidecar_hmac_key().size(), 16u);
  // The two sidecar keys must stay different, so that a key used for encryption is not also the
  // one used for HMAC.
  EXPECT_NE(hex_of(sidecar_aead_key()), hex_of(sidecar_hmac_key()));
  // Spells out the derivation: HKDF without salt, a fixed label as info, 16 bytes out. Changing
  // the label or the length would make data sealed earlier unreadable.
  EXPECT_EQ(hex_of(envelope_key(vault_id)),
            hex_of(hkdf_sha256(vault_id, std::nullopt, as_bytes("trt-envelope"), 16)));
  // The field name is appended to the label, so each name gets its own 32-byte key from the same
  // l2.
  EXPECT_EQ(hex_of(field_key(l2, "f1")),
            hex_of(hkdf_sha256(l2, std::nullopt, as_bytes("tarnvale-field-f1"), 32)));
  EXPECT_NE(hex_of(field_key(l2, "f1")), hex_of(field_key(l2, "f2")));
}

TEST(DecryptField, OpensAFieldSealedUnderItsKey) {
  Bytes l2(16, 0x11);
  // Sealing with field_key and encoding as base64 is the exact reverse of what decrypt_field
  // undoes. The accented letter checks that text beyond ASCII comes through.
  auto sealed = aead_seal(field_key(l2, "password"), as_bytes("s3cr\xc3\xa9t"));
  ASSERT_TRUE(sealed);
  auto plain = decrypt_field(l2, "password", base64_encode(*sealed));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text(), "s3cr\xc3\xa9t");
}

TEST(DecryptField, ReportsEachFailure) {
  Bytes l2(16, 0x11);
  // Sealed under the right key, so decryption succeeds and the UTF-8 check is what refuses it.
  auto not_utf8 = aead_seal(field_key(l2, "f"), Bytes{0xff, 0xfe});
  auto other_field = aead_seal(field_key(l2, "g"), as_bytes("value"));
  ASSERT_TRUE(not_utf8 && other_field);
  // The rows follow the stages of decrypt_field: base64, length, tag, then UTF-8. The five-byte
  // value seals to 33 bytes, which is 44 characters without padding, so keeping 43 leaves an
  // incomplete last group. 27 zero bytes decode correctly but are one short of the minimum of 28.
  struct Case {
    const char* name;
    std::string text;
    TarnvaleError expected;
  } cases[] = {
      {"not base64", "***", errors::kBase64Decode},
      {"padding missing", base64_encode(*other_field).substr(0, 43), errors::kBase64Decode},
      {"surrounding blank", " " + base64_encode(*other_field), errors::kBase64Decode},
      {"too short", base64_encode(Bytes(27, 0)), errors::kCiphertextTruncated},
      {"other field's key", base64_encode(*other_field), errors::kDecryptFailed},
      {"not UTF-8", base64_encode(*not_utf8), errors::kNotUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decrypt_field(l2, "f", c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.expected.code);
  }
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(as_bytes("plain \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x91")));
  // In order: a lone continuation byte, a cut two-byte sequence, an overlong slash, the surrogate
  // U+D800, U+110000 just past the last code point, a cut three-byte sequence, and a byte that
  // UTF-8 does not use.
  for (std::string_view bad :
       {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\xff"}) {
    EXPECT_FALSE(is_valid_utf8(as_bytes(bad))) << hex_encode(as_bytes(bad));
  }
}

}  // namespace
}  // namespace tarnvale::core
