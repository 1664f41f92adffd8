// The PEM writer's exact layout and the reader's block splitting and decoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/core/codec.hpp"
#include "src/ca/pem.hpp"

namespace tarnvale::ca {
namespace {

core::Bytes pattern(std::size_t n) {
  core::Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "text does not end with CR LF";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(PemTest, WritesCrLfLinesOf64AndReadsThemBack) {
  // Sizes around the 48-byte line boundary and every padding length.
  for (std::size_t n : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 300}) {
    SCOPED_TRACE(n);
    core::Bytes contents = pattern(n);
    std::string pem = pem_encode("CERTIFICATE", contents);
    EXPECT_EQ(pem, std::string(pem_encode_secret("CERTIFICATE", contents).text()));
    EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1) << "bare LF";

    auto lines = split_crlf(pem);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    std::string body;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      bool last = i + 2 == lines.size();
      EXPECT_TRUE(last ? !lines[i].empty() && lines[i].size() <= 64 : lines[i].size() == 64);
      body += lines[i];
    }
    EXPECT_EQ(body, core::base64_encode(contents));

    auto blocks = parse_pem_blocks(pem);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ((*blocks)[0].label, "CERTIFICATE");
    auto decoded = pem_decode_body((*blocks)[0].body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(core::Bytes(decoded->view().begin(), decoded->view().end()), contents);
  }
}

TEST(PemTest, ReadsBlocksInOrderWithLfEndsAndTextBetween) {
  std::string text =
      "leading note\n"
      "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n"
      "between\r\n"
      "-----BEGIN CERTIFICATE-----\r\nAwQF\r\n\r\nBg==\r\n-----END CERTIFICATE-----";
  auto blocks = parse_pem_blocks(text);
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].label, "PRIVATE KEY");
  EXPECT_EQ((*blocks)[1].label, "CERTIFICATE");
  auto second = pem_decode_body((*blocks)[1].body);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(core::Bytes(second->view().begin(), second->view().end()), (core::Bytes{3, 4, 5, 6}));
}

TEST(PemTest, RefusesUnclosedBlocksAndBadBodies) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAEC\n", "no END line for BEGIN \"CERTIFICATE\""},
      {"-----BEGIN CERTIFICATE-----\nAAEC\n-----END PRIVATE KEY-----\n",
       "END line \"PRIVATE KEY\" does not close BEGIN \"CERTIFICATE\""},
      {"-----BEGIN CERTIFICATE-----\nAA-C\n-----END CERTIFICATE-----\n",
       "Invalid symbol 45, offset 2."},
      {"-----BEGIN CERTIFICATE-----\nAAE\n-----END CERTIFICATE-----\n", "Invalid padding"},
      {"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nAAEC\n-----END CERTIFICATE-----\n",
       "Invalid symbol 45, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto blocks = parse_pem_blocks(c.text);
    if (!blocks) {
      error = blocks.error();
    } else {
      ASSERT_EQ(blocks->size(), 1u);
      auto decoded = pem_decode_body((*blocks)[0].body);
      ASSERT_FALSE(decoded.has_value());
      error = decoded.error();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tarnvale::ca
