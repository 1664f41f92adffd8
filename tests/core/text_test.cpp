// The shared text rules: UTF-8 decoding (what log escaping and the CONNECT parser accept),
// Unicode white-space trimming (pasted blobs, keys and header names) and ASCII folding.

#include <gtest/gtest.h>

#include <string>

#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::core {
namespace {

TEST(DecodeUtf8, AcceptsWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: refused
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x80\xae", 3, 0x202e},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xc3", 0, 0},              // truncated
      {"\xc3(", 0, 0},             // continuation missing
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote_debug(c.bytes));
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(is_valid_utf8(as_bytes(c.bytes)), c.length == c.bytes.size());
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  key \t\r\n", "key"},
      {"\xc2\xa0\xe2\x80\x83key\xe3\x80\x80\xc2\x85", "key"},  // NBSP, EM SPACE, IDEOGRAPHIC, NEL
      {"a \xe2\x80\xa8 b", "a \xe2\x80\xa8 b"},                // inner characters stay
      {"\xe2\x80\x8bkey", "\xe2\x80\x8bkey"},  // ZERO WIDTH SPACE is not white space
      {" \xff ", "\xff"},                      // bytes that are not UTF-8 stay
      {"\xa0key", "\xa0key"},                  // a lone continuation byte is no space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote_debug(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(AsciiFolding, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Proxy-Authorization", "proxy-AUTHORIZATION"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é differ: only A-Z fold
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
  EXPECT_EQ(ascii_lowercase("API.Example.COM:8443"), "api.example.com:8443");
  EXPECT_EQ(ascii_lowercase("\xc3\x89"), "\xc3\x89");
}

}  // namespace
}  // namespace tarnvale::core
