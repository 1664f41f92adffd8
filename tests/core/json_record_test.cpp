// The strict JSON document reader: what it builds, and each way a document is refused with
// its message (which never quotes a value).

#include <gtest/gtest.h>

#include <string>

#include "libs/core/json_record.hpp"

namespace tarnvale::core {
namespace {

std::expected<nlohmann::json, std::string> parse(std::string_view text, std::size_t limit = 4) {
  return parse_json_document(as_bytes(text), limit);
}

TEST(JsonDocumentTest, BuildsAnyShapeWithinTheLimit) {
  auto object = parse(R"( {"a": [1, {"b": null}], "c": "x"} )");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, nlohmann::json::parse(R"({"a": [1, {"b": null}], "c": "x"})"));
  auto scalar = parse("\"only\"");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, "only");
  // The same name in different objects is no repetition.
  EXPECT_TRUE(parse(R"({"a": {"a": 1}, "b": {"a": 2}})"));
}

TEST(JsonDocumentTest, RefusesEachMalformedDocumentWithItsMessage) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate member `a`"},
      {R"({"x": [{"k": "secret", "k": "other"}]})", "duplicate member `k`"},
      {"[[[[[]]]]]", "nesting deeper than 4 levels"},
      {std::string("{\"a\": 1}\0", 9), "NUL byte in JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
  for (std::string_view text : {R"({"a": 1} x)", R"({"a": )", "", R"({"a": "secret-value)"}) {
    SCOPED_TRACE(text);
    auto parsed = parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("parse error at line 1")) << parsed.error();
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tarnvale::core
