// Opening the operator's enrollment blob: accepted forms, and the step each rejection names.

#include "src/main/enrollment.hpp"

#include <gtest/gtest.h>

#include "tests/main/enrollment_fixture.hpp"

namespace tarnvale::cli {
namespace {

using testing::blob_json;
using testing::kAgentIdHex;
using testing::kL2Hex;
using testing::kVaultIdHex;
using testing::OperatorKey;
using testing::seal_blob;

const std::string kNotAuthentic =
    "enrollment blob did not authenticate \u2014 wrong key or corrupt blob";
const std::string kKeyLength = "enrollment key must be 32 bytes (base64url of a 256-bit key)";

TEST(DecodeEnrollment, AcceptsTheKeyInEveryPastedForm) {
  OperatorKey key;
  std::string blob = seal_blob(key, blob_json(R"(  vault.example.test\t\u00a0)"));
  for (const std::string& key_text : {key.text, key.text + "=", key.text + "==",
                                      " " + key.text + "=\r\n", "\u00a0" + key.text + "\u2003\n"}) {
    SCOPED_TRACE(key_text);
    auto config = decode_enrollment(" " + blob + "\n", key_text);
    ASSERT_TRUE(config.has_value()) << core::display(config.error());
    EXPECT_EQ(config->vault_url, "https://vault.example.test");
    EXPECT_EQ(config->vault_id, kVaultIdHex);
    EXPECT_EQ(config->agent_id, kAgentIdHex);
    EXPECT_EQ(config->l2, kL2Hex);
    EXPECT_EQ(config->device_id.size(), 32u);
  }
}

TEST(DecodeEnrollment, StoresLowerCaseHexAndAFreshDeviceId) {
  OperatorKey key;
  std::string blob = seal_blob(
      key, R"({"note":{"any":[1,true,null]},"pop":"h","vault_id":")" + std::string(kVaultIdHex) +
               R"(","l2":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF","agent_id":")" +
               std::string(kAgentIdHex) + R"(","comment":"ignored"})");
  auto first = decode_enrollment(blob, key.text);
  auto second = decode_enrollment(blob, key.text);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->l2, kL2Hex);
  EXPECT_EQ(first->device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->device_id, second->device_id);
  EXPECT_EQ(first->vault_url, second->vault_url);
  EXPECT_EQ(first->l2, second->l2);
}

TEST(DecodeEnrollment, EachRejectionNamesItsStep) {
  OperatorKey key, other;
  const std::string good = seal_blob(key, blob_json("vault.test"));
  const std::string short_key = core::base64url_encode(core::Bytes(31, 7));
  const std::string long_key = core::base64url_encode(core::Bytes(33, 7));
  struct Case {
    const char* name;
    std::string blob;
    std::string key;
    std::string detail;
  };
  const Case cases[] = {
      {"key with a standard-alphabet symbol", good, "+" + key.text.substr(1),
       "base64url decode: Invalid symbol 43, offset 0."},
      {"key of impossible length", good, "abcde", "base64url decode: Invalid input length: 5"},
      {"key with padding inside", good, key.text.substr(0, 10) + "=" + key.text.substr(10),
       "base64url decode: Invalid symbol 61, offset 10."},
      {"31-byte key, even with a malformed blob", "!!", short_key, kKeyLength},
      {"33-byte key", good, long_key, kKeyLength},
      {"empty key", good, "", kKeyLength},
      {"blob not base64url", good.substr(0, 20) + "/" + good.substr(21), key.text,
       "base64url decode: Invalid symbol 47, offset 20."},
      {"another key", good, other.text, kNotAuthentic},
      {"blob cut below nonce and tag", core::base64url_encode(core::Bytes(27, 1)), key.text,
       kNotAuthentic},
      {"blob with a flipped byte",
       good.substr(0, 30) + (good[30] == 'A' ? "B" : "A") + good.substr(31), key.text,
       kNotAuthentic},
      {"empty pop before bad hex", seal_blob(key, blob_json(R"( \t\n )", "zz", "zz", "zz")),
       key.text, "enrollment blob carried an empty pop/host"},
      {"agent_id first", seal_blob(key, blob_json("h", "g1", "zz", "zz")), key.text,
       "agent_id: bad hex: Invalid character 'g' at position 0"},
      {"then l2", seal_blob(key, blob_json("h", kAgentIdHex, "abc", "zz")), key.text,
       "l2: bad hex: Odd number of digits"},
      {"l2 length", seal_blob(key, blob_json("h", kAgentIdHex, "abcd", "zz")), key.text,
       "l2: want 16 bytes, got 2"},
      {"vault_id of 16 bytes", seal_blob(key, blob_json("h", kAgentIdHex, kL2Hex, kL2Hex)),
       key.text, "vault_id: want 32 bytes, got 16"},
      {"hex with a blank inside",
       seal_blob(key, blob_json("h", std::string(kAgentIdHex.substr(0, 4)) + " " +
                                         std::string(kAgentIdHex.substr(5)))),
       key.text, "agent_id: bad hex: Invalid character ' ' at position 4"},
      {"missing member", seal_blob(key, R"({"agent_id":"00","l2":"00","vault_id":"00"})"), key.text,
       "enrollment blob JSON: missing member `pop`"},
      {"member twice",
       seal_blob(key, blob_json("h").substr(0, blob_json("h").size() - 1) + R"(,"pop":"evil"})"),
       key.text, "enrollment blob JSON: duplicate member `pop`"},
      {"member not a string", seal_blob(key, R"({"pop":7})"), key.text,
       "enrollment blob JSON: invalid type for member `pop`: expected a string"},
      {"not an object", seal_blob(key, R"(["h"])"), key.text,
       "enrollment blob JSON: invalid type: expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = decode_enrollment(c.blob, c.key);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().err.code, "TR-2001");
    EXPECT_EQ(config.error().detail, c.detail);
  }
}

TEST(DecodeEnrollment, MalformedJsonGetsTheParserMessage) {
  OperatorKey key;
  for (const std::string& json : {blob_json("h") + "x", blob_json("h").substr(0, 30), std::string(),
                                  std::string("{\"pop\":\"\xff\"}")}) {
    SCOPED_TRACE(json);
    auto config = decode_enrollment(seal_blob(key, json), key.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().detail.starts_with("enrollment blob JSON: parse error at "))
        << config.error().detail;
    // The parser's excerpt of the input (which may hold the L2 key) is not repeated.
    EXPECT_EQ(config.error().detail.find(kL2Hex.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnvale::cli
