// Strict base64 (RFC 4648 vectors and every non-canonical form) and hex.

#include <gtest/gtest.h>

#include "libs/core/codec.hpp"

namespace tarnvale::core {
namespace {

// Pins down the exact text forms that the codec accepts and the exact message for each refusal.
// Known vectors go through encoding and decoding in both base64 alphabets, then tables of
// malformed input are matched against the error strings. The hex tests follow the same pattern and
// share the Rejection rows.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(as_text(*decoded), plain);
    // Stripping the padding is enough to get the URL form, as none of these vectors contains + or
    // /.
    std::string url(encoded);
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64url_encode(as_bytes(plain)), url);
    auto url_decoded = base64url_decode(url);
    ASSERT_TRUE(url_decoded);
    EXPECT_EQ(as_text(*url_decoded), plain);
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  // The 24 bits split into the six-bit values 62, 63, 62, 63, which are the two symbols where the
  // alphabets differ.
  Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(*base64_decode("+/+/"), bytes);
  EXPECT_EQ(*base64url_decode("-_-_"), bytes);
}

struct Rejection {
  const char* input;
  const char* message;
};

// Two symbols carry 12 bits for one byte, so the low four must be zero: g is 32 and passes, h is
// 33 and is refused as character 104 at offset 1. A bad symbol is reported ahead of a bad length:
// "Zm9v\n" has five characters but gets the symbol message.
TEST(Base64, RejectsNonCanonicalStandardText) {
  const Rejection cases[] = {
      {"Zg", "Invalid padding"},                       // padding missing
      {"Zg=", "Invalid padding"},                      // padding short
      {"Zg===", "Invalid padding"},                    // padding extra
      {"Zm9v=", "Invalid padding"},                    // padding where none belongs
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm-v", "Invalid symbol 45, offset 2."},  // url-safe symbol
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = base64_decode(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

// Trailing = signs are a padding fault here, while one followed by more text, as in "Z=g", counts
// as an ordinary invalid symbol.
TEST(Base64, UrlRejectsPaddingAndStandardSymbols) {
  const Rejection cases[] = {
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"Zm+v", "Invalid symbol 43, offset 2."},
      {"Zm/v", "Invalid symbol 47, offset 2."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Z", "Invalid input length: 1"},
      {"Z=g", "Invalid symbol 61, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = base64url_decode(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(Hex, DecodesBothCasesAndEncodesLower) {
  EXPECT_EQ(*hex_decode("00ffAb"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0xab}), "00ffab");
  // Empty text is valid hex for zero bytes, not an error.
  EXPECT_TRUE(hex_decode("")->empty());
  auto secret = hex_decode_secret("0A0b");
  ASSERT_TRUE(secret);
  EXPECT_EQ(hex_encode(*secret), "0a0b");
}

// Positions count from 0 and name the first bad character, so "zz" reports position 0. A newline
// is shown escaped, which keeps the message on one line.
TEST(Hex, ReportsTheFirstFault) {
  const Rejection cases[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"zzz", "Odd number of digits"},  // the length is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = hex_decode(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

}  // namespace
}  // namespace tarnvale::core
