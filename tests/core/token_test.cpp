// The wire token: its exact shape, what two tokens of one agent share, the envelope and
// checksum as an independent reader decodes them, and the gate's verification.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include <zlib.h>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/token.hpp"

namespace tarnvale::core {
namespace {

// Mints wire tokens from fixed byte patterns, takes them apart by offset and gives altered ones to
// the verifier. Agent supplies the inputs and its mint() turns them into token text. Where a fault
// has to lie inside the token, a minted one is decoded to raw bytes, one byte is changed and
// token_text rebuilds the text with a matching checksum, so that verification gets past the
// checksum to the check under test.
Bytes filled(std::size_t size, std::uint8_t start) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

struct Agent {
  // The patterns do not overlap: vault 0x10 to 0x2f, agent 0xa0 to 0xaf, l2 0x50 to 0x5f. A field
  // written in another's place therefore shows up as a mismatch.
  Bytes vault_id = filled(32, 0x10);
  Bytes agent_id = filled(16, 0xa0);
  Bytes l2 = filled(16, 0x50);

  std::string mint() const {
    auto token = mint_wire_token(vault_id, agent_id, l2);
    EXPECT_TRUE(token);
    return std::string(token->text());
  }
};

// with_checksum: `text` followed by "." and its correct checksum, computed here directly
// with zlib (for tokens a minter never makes).
std::string with_checksum(const std::string& text) {
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  // Most significant byte first, whatever the host's byte order. Four bytes encode to six
  // characters without padding, which with the 118 characters before the dot and the dot itself
  // gives 125.
  std::array<std::uint8_t, 4> be{
      static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
      static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  return text + "." + base64url_encode(be);
}

std::string token_text(ByteView raw) { return with_checksum("trt_" + base64url_encode(raw)); }

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(WireTokenTest, HasTheFixedShape) {
  std::string token = Agent{}.mint();
  ASSERT_EQ(token.size(), 125u);
  EXPECT_TRUE(token.starts_with("trt_"));
  EXPECT_EQ(token.find('.'), 118u);
  EXPECT_EQ(std::ranges::count(token, '.'), 1);
  std::string rest = token.substr(4, 114) + token.substr(119);
  EXPECT_TRUE(std::ranges::all_of(rest, is_base64url_char)) << rest;
}

TEST(WireTokenTest, TokensOfOneAgentShareOnlyPrefixAndVault) {
  Agent agent;
  std::string a = agent.mint();
  std::string b = agent.mint();
  // "trt_" and the 44 characters of the format byte and vault identifier (33 bytes).
  EXPECT_EQ(a.substr(0, 48), b.substr(0, 48));
  // 33 bytes fill 44 characters exactly, so the envelope starts on a character of its own at 48
  // and runs for 70. Both tokens were sealed from the same inputs, so the difference has to come
  // from the minting itself.
  EXPECT_NE(a.substr(48, 70), b.substr(48, 70));
}

TEST(WireTokenTest, DecodesToVaultAndSealedEnvelope) {
  Agent agent;
  std::string token = agent.mint();
  auto raw = base64url_decode(std::string_view(token).substr(4, 114));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 85u);
  EXPECT_EQ((*raw)[0], 0x00);
  EXPECT_TRUE(std::ranges::equal(ByteView(*raw).subspan(1, 32), agent.vault_id));

  // Byte 0 is the format, 1 to 32 the vault identifier and 33 to 84 the envelope. The key is
  // derived from the identifier carried in the token itself.
  auto plain = aead_open(envelope_key(ByteView(*raw).subspan(1, 32)), ByteView(*raw).subspan(33));
  ASSERT_TRUE(plain);
  // Only the first 8 of the 16 l2 bytes are sealed, ahead of the 16-byte agent identifier: 24
  // bytes of plain text in a 52-byte envelope.
  Bytes expected(agent.l2.begin(), agent.l2.begin() + 8);
  expected.insert(expected.end(), agent.agent_id.begin(), agent.agent_id.end());
  EXPECT_TRUE(std::ranges::equal(plain->view(), expected));

  // The checksum is the big-endian CRC-32 of everything before the dot.
  EXPECT_EQ(token, token_text(*raw));
}

TEST(WireTokenTest, ChecksumIsTheIeeeCrc32) {
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits; another polynomial,
  // start value or bit order would give a different number.
  EXPECT_EQ(token_checksum("123456789"), 0xCBF43926u);
  EXPECT_EQ(token_checksum(""), 0u);
}

TEST(WireTokenTest, MintsFromTheLoadedConfiguration) {
  Agent agent;
  LoadedConfig config;
  config.vault_id = agent.vault_id;
  config.agent_id = agent.agent_id;
  config.l2 = SecretBytes(ByteView(agent.l2));
  config.l1 = SecretBytes(ByteView(agent.l2).first(8));
  auto token = mint_wire_token(config);
  ASSERT_TRUE(token);
  auto identity = verify_wire_token(token->text(), agent.vault_id);
  ASSERT_TRUE(identity) << debug(identity.error());
  EXPECT_EQ(identity->agent_id, agent.agent_id);
  EXPECT_TRUE(std::ranges::equal(identity->l1.view(), ByteView(agent.l2).first(8)));
}

TEST(WireTokenTest, InputsOfTheWrongLengthAreAnInternalError) {
  Agent agent;
  Bytes short_vault(31, 1), short_agent(15, 1), short_l2(8, 1);
  for (auto [vault, id, l2] :
       {std::tuple<ByteView, ByteView, ByteView>{short_vault, agent.agent_id, agent.l2},
        {agent.vault_id, short_agent, agent.l2},
        {agent.vault_id, agent.agent_id, short_l2}}) {
    auto token = mint_wire_token(vault, id, l2);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code, "TR-0005");
  }
}

TEST(VerifyWireTokenTest, AnyChangedCharacterBeforeTheDotFailsTheChecksum) {
  Agent agent;
  std::string token = agent.mint();
  for (std::size_t i = 0; i < 118; ++i) {
    SCOPED_TRACE(i);
    // Also characters a decoder would refuse: the checksum is checked first.
    std::string altered = token;
    // The substitute always differs from the original: 'A' becomes 'B' at odd positions and '*' at
    // even ones, and other characters become 'A'.
    altered[i] = altered[i] == 'A' ? (i % 2 ? 'B' : '*') : 'A';
    auto result = verify_wire_token(altered, agent.vault_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().err.code, "TR-0004");
    EXPECT_EQ(result.error().detail, i < 4 ? "token format" : "token checksum");
  }
}

TEST(VerifyWireTokenTest, RejectsEachFaultWithItsReason) {
  Agent agent;
  std::string token = agent.mint();
  auto raw = base64url_decode(std::string_view(token).substr(4, 114));
  ASSERT_TRUE(raw);
  Bytes other_format = *raw;
  other_format[0] = 0x01;
  Bytes bad_envelope = *raw;
  bad_envelope.back() ^= 0x01;
  Bytes other_vault(32, 0xee);

  struct Case {
    const char* name;
    std::string token;
    ByteView vault;
    const char* code;
    const char* detail;
  };
  // "no dot" and the padding row keep the length at 125, so the length cannot be what refuses
  // them. The last checksum character carries just two of the 32 bits; 'A' and 'Q' differ in
  // those, while 'B' would differ from 'A' only in unused bits. A correct checksum takes the rows
  // for body, format byte and envelope past that check.
  const Case cases[] = {
      {"empty", "", agent.vault_id, "TR-0004", "token format"},
      {"one short", token.substr(0, 124), agent.vault_id, "TR-0004", "token format"},
      {"capital prefix", "TRT_" + token.substr(4), agent.vault_id, "TR-0004", "token format"},
      {"no dot", token.substr(0, 118) + "A" + token.substr(119), agent.vault_id, "TR-0004",
       "token format"},
      {"padding in checksum", token.substr(0, 123) + "==", agent.vault_id, "TR-0004",
       "token format"},
      {"checksum changed", token.substr(0, 124) + (token[124] == 'A' ? "Q" : "A"), agent.vault_id,
       "TR-0004", "token checksum"},
      {"body not base64url", with_checksum("trt_" + std::string(114, '*')), agent.vault_id,
       "TR-0004", "token format"},
      {"format byte", token_text(other_format), agent.vault_id, "TR-0004", "token format byte"},
      {"other vault", token, other_vault, "TR-0004", "token vault identifier"},
      {"envelope", token_text(bad_envelope), agent.vault_id, "TR-0003", "token envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_wire_token(c.token, c.vault);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().err.code, c.code);
    EXPECT_EQ(result.error().detail, c.detail);
  }
}

}  // namespace
}  // namespace tarnvale::core
