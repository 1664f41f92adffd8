// References outside header values: each place's rewriter against a resolver of fixed
// values, with a secret full of the characters that would break each place's structure;
// the refusals of values that cannot stand in their place; what the detection reads; and
// the streaming scanner over every split of a body.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "src/inject/places.hpp"
#include "src/inject/reference_scanner.hpp"

namespace tarnvale::inject {
namespace {

// Every character a place could read as structure, and a non-ASCII one.
const std::string kSecret = "a&b=c+d%e/f\"g\\h i\xc3\xa9";
const std::string kPercent = "a%26b%3Dc%2Bd%25e%2Ff%22g%5Ch%20i%C3%A9";
const std::string kForm = "a%26b%3Dc%2Bd%25e%2Ff%22g%5Ch+i%C3%A9";
const std::string kJson = "a&b=c+d%e/f\\\"g\\\\h i\xc3\xa9";

// FixedValues: "Title/field" -> value; records each reference asked for with its place.
class FixedValues final : public PlaceResolver {
 public:
  std::map<std::string, std::string> values = {{"Svc/key", kSecret},   {"Tg/token", "12:AB/c"},
                                               {"Svc/colon", "u:v"},   {"Svc/lf", "a\nb"},
                                               {"Svc/latin1", "\xe9"}, {"Svc/bnd", "xxBOUNDARYxx"}};
  std::vector<std::pair<std::string, std::string>> asked;

  std::expected<std::string_view, common::ProxyError> value_for(const CredentialRef& ref,
                                                                std::string_view place) override {
    std::string name = ref.title + "/" + ref.field;
    asked.emplace_back(name, place);
    auto it = values.find(name);
    if (it == values.end()) {
      return std::unexpected(common::ProxyError{common::codes::kFieldNotFound, "no " + name});
    }
    return it->second;
  }
};

std::string basic_of(std::string_view pair) {
  return "Basic " + core::base64_encode(core::as_bytes(pair));
}

std::string multipart(std::string_view token_part) {
  return std::string("--BOUNDARY\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n") +
         std::string(token_part) +
         "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nkeep tarnvale://Svc/key\r\n--BOUNDARY--\r\n";
}

// as_text: what a rewriter wrote, as plain text; nothing when it rewrote nothing.
std::optional<std::string> as_text(const core::SecretText& text) {
  return std::string(text.view());
}
std::optional<std::string> as_text(const std::optional<core::SecretText>& text) {
  if (!text) return std::nullopt;
  return as_text(*text);
}
std::optional<std::string> as_text(const std::optional<std::string>& text) { return text; }

// refusal: a rewriter's refusal, nothing when it did not refuse.
template <class Result>
std::optional<common::ProxyError> refusal(const Result& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(Places, EachPlaceWritesTheValueInItsOwnEncodingAndKeepsEverythingElse) {
  using Rewrite = std::function<std::expected<std::optional<std::string>, common::ProxyError>(
      std::string_view, PlaceResolver&)>;
  auto lift = [](auto rewrite) -> Rewrite {
    return [rewrite](
               std::string_view in,
               PlaceResolver& r) -> std::expected<std::optional<std::string>, common::ProxyError> {
      auto out = rewrite(in, r);
      if (!out) return std::unexpected(out.error());
      return as_text(*out);
    };
  };
  const Rewrite query = lift(rewrite_query);
  const Rewrite path = lift(rewrite_path);
  const Rewrite form = lift(rewrite_form);
  const Rewrite json = lift(rewrite_json);
  const Rewrite basic = lift(rewrite_basic);
  const Rewrite multi = lift(
      [](std::string_view in, PlaceResolver& r) { return rewrite_multipart(in, "BOUNDARY", r); });
  struct Case {
    const char* name;
    Rewrite rewrite;
    std::string in;
    std::string out;
    std::vector<std::string> places;
  };
  const Case cases[] = {
      {"query, encoded",
       query,
       "a=1&key=tarnvale%3A%2F%2FSvc%2Fkey&b=x+y&flag",
       "a=1&key=" + kPercent + "&b=x+y&flag",
       {"query:key"}},
      {"query, raw, two in one value",
       query,
       "q=tarnvale://Svc/key+tarnvale://Svc/key",
       "q=" + kPercent + "+" + kPercent,
       {"query:q", "query:q"}},
      {"query, name decoded for the place",
       query,
       "api%5Fkey=tarnvale://Svc/key",
       "api%5Fkey=" + kPercent,
       {"query:api_key"}},
      {"query, a stray '%' before a reference stays a '%'",
       query,
       "q=%Atarnvale://Svc/key",
       "q=%25A" + kPercent,
       {"query:q"}},
      {"query, a reference in a name is left",
       query,
       "tarnvale://Svc/key=1",
       "tarnvale://Svc/key=1",
       {}},
      {"path, bot style",
       path,
       "/bottarnvale://Tg/token/sendMessage",
       "/bot12%3AAB%2Fc/sendMessage",
       {"path"}},
      {"path, encoded slashes end the field",
       path,
       "/x/tarnvale%3A%2F%2FSvc%2Fkey%2Fmore",
       "/x/" + kPercent + "%2Fmore",
       {"path"}},
      {"form",
       form,
       "client_id=id&client_secret=tarnvale%3A%2F%2FSvc%2Fkey",
       "client_id=id&client_secret=" + kForm,
       {"form:client_secret"}},
      {"json: escapes read, bytes outside kept",
       json,
       "{ \"token\" : \"tarnvale:\\/\\/Svc\\/key\",\"n\":1.50e0,\"token\":\"x\" }",
       "{ \"token\" : \"" + kJson + "\",\"n\":1.50e0,\"token\":\"x\" }",
       {"json:/token"}},
      {"json: around the reference kept as escaped",
       json,
       "[\"\\u0041 \\u0074arnvale://Svc/key\"]",
       "[\"\\u0041 " + kJson + "\"]",
       {"json:/0"}},
      {"json: pointer escapes, member names never rewritten",
       json,
       "{\"a/b\":[1,{\"c~\":\"tarnvale://Svc/key\"}],\"tarnvale://Svc/key\":0}",
       "{\"a/b\":[1,{\"c~\":\"" + kJson + "\"}],\"tarnvale://Svc/key\":0}",
       {"json:/a~1b/1/c~0"}},
      {"multipart: only the part without a file name",
       multi,
       multipart("tarnvale://Svc/key"),
       multipart(kSecret),
       {"multipart:token"}},
      {"basic, password",
       basic,
       basic_of("id:tarnvale://Svc/key"),
       basic_of("id:" + kSecret),
       {"basic"}},
      {"basic, both halves",
       basic,
       basic_of("tarnvale://Svc/key:tarnvale://Tg/token"),
       basic_of(kSecret + ":12:AB/c"),
       {"basic", "basic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedValues values;
    auto got = c.rewrite(c.in, values);
    ASSERT_TRUE(got) << got.error().detail;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.out);
    std::vector<std::string> places;
    for (const auto& [name, place] : values.asked) places.push_back(place);
    EXPECT_EQ(places, c.places);
  }
}

TEST(Places, ValuesThatWouldChangeTheStructureAreRefused) {
  struct Case {
    const char* name;
    std::function<std::optional<common::ProxyError>(PlaceResolver&)> rewrite;
    std::string_view code;
  };
  const Case cases[] = {
      {"a user half holding ':'",
       [](PlaceResolver& r) {
         return refusal(rewrite_basic(basic_of("tarnvale://Svc/colon:p"), r));
       },
       common::codes::kSecretUnusable},
      {"a multipart value with a line feed",
       [](PlaceResolver& r) {
         return refusal(rewrite_multipart(multipart("tarnvale://Svc/lf"), "BOUNDARY", r));
       },
       common::codes::kSecretUnusable},
      {"a multipart value with the boundary",
       [](PlaceResolver& r) {
         return refusal(rewrite_multipart(multipart("tarnvale://Svc/bnd"), "BOUNDARY", r));
       },
       common::codes::kSecretUnusable},
      {"a JSON value that is not UTF-8",
       [](PlaceResolver& r) {
         return refusal(rewrite_json("{\"t\":\"tarnvale://Svc/latin1\"}", r));
       },
       common::codes::kSecretUnusable},
      {"the resolver's refusal",
       [](PlaceResolver& r) { return refusal(rewrite_json("{\"t\":\"tarnvale://Svc/none\"}", r)); },
       common::codes::kFieldNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedValues values;
    auto refused = c.rewrite(values);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, c.code);
    for (const auto& [name, value] : values.values) {
      EXPECT_EQ(refused->detail.find(value), std::string::npos);
    }
  }
  // A password may hold ':': only the first one splits the pair.
  FixedValues values;
  auto password = rewrite_basic(basic_of("u:tarnvale://Svc/colon"), values);
  ASSERT_TRUE(password && *password);
  EXPECT_EQ(**password, basic_of("u:u:v"));
}

TEST(Places, BodiesThatDoNotParseAreNotRewritten) {
  FixedValues values;
  for (std::string_view json : {"", "{\"t\":\"tarnvale://Svc/key\"", "{\"t\":01}", "[1,]",
                                "{\"t\":\"a\x01\"}", "\"tarnvale://Svc/key\" 1"}) {
    SCOPED_TRACE(json);
    auto got = rewrite_json(json, values);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(rewrite_json(deep, values)->has_value());
  EXPECT_FALSE(
      rewrite_multipart("--B\r\n\r\ntarnvale://Svc/key\r\n--B\r\n", "B", values)->has_value());
  EXPECT_TRUE(values.asked.empty());
  // Basic values that are not one: left to the header rules.
  for (std::string_view value :
       {"Bearer x", "Basic", "Basic !!!", "Basic dGFybnZhbGU6Ly9TdmMva2V5"}) {
    EXPECT_FALSE(rewrite_basic(value, values)->has_value()) << value;
  }
}

TEST(Places, DetectionReadsEachPlaceAsItsReceiverDoes) {
  EXPECT_TRUE(query_carries_reference("k=tarnvale%3a%2f%2fS%2fk"));
  EXPECT_TRUE(query_carries_reference("tarnvale%3A//S/k=1"));  // in a name: refused later
  EXPECT_FALSE(query_carries_reference("k=tarnvale%253A%252F%252F"));
  EXPECT_TRUE(path_carries_reference("/a/%74arnvale%3A%2F%2FS/k"));
  EXPECT_TRUE(basic_carries_reference(basic_of("u:TARNVALE://S/k")));
  EXPECT_FALSE(basic_carries_reference(
      "Bearer " + core::base64_encode(core::as_bytes(std::string_view("tarnvale://S/k")))));
  const BodyType json{BodyKind::kJson, {}};
  EXPECT_TRUE(body_carries_reference("{\"\\u0074arnvale:\\/\\/S\\/k\":1}", json));
  EXPECT_FALSE(body_carries_reference("{\"k\":\"tarnvale:/\"}", json));
  EXPECT_TRUE(body_carries_reference("a=tarnvale%3A%2F%2F", BodyType{BodyKind::kForm, {}}));
  EXPECT_TRUE(body_carries_reference("raw tarnvale://", BodyType{}));
}

TEST(Places, BodyTypesByContentType) {
  struct Case {
    std::string_view content_type;
    BodyKind kind;
    std::string boundary;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded; charset=utf-8", BodyKind::kForm, ""},
      {"Application/JSON", BodyKind::kJson, ""},
      {"application/merge-patch+json", BodyKind::kJson, ""},
      {"application/+json", BodyKind::kOther, ""},
      {"text/json", BodyKind::kOther, ""},
      {"multipart/form-data; boundary=----abc", BodyKind::kMultipart, "----abc"},
      {"multipart/form-data; charset=x; BOUNDARY=\"a b\"", BodyKind::kMultipart, "a b"},
      {"multipart/form-data", BodyKind::kOther, ""},
      {"multipart/form-data; boundary=", BodyKind::kOther, ""},
      {"multipart/mixed; boundary=x", BodyKind::kOther, ""},
      {"text/plain", BodyKind::kOther, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto type = body_type(c.content_type);
    EXPECT_EQ(type.kind, c.kind);
    EXPECT_EQ(type.boundary, c.boundary);
  }
}

TEST(ReferenceScanner, FindsTheSchemeHoweverTheBodyIsSplit) {
  const std::string body = "0123456789abcdefTarnVale://S/k tail";
  const std::size_t scheme_end = body.find("://") + 3;
  for (std::size_t first = 0; first <= body.size(); ++first) {
    for (std::size_t second = first; second <= body.size(); ++second) {
      ReferenceScanner scanner;
      const std::size_t cuts[] = {0, first, second, body.size()};
      for (std::size_t i = 0; i + 1 < 4; ++i) {
        const bool found = scanner.scan({body.data() + cuts[i], cuts[i + 1] - cuts[i]});
        EXPECT_EQ(found, cuts[i + 1] >= scheme_end) << first << " " << second;
      }
    }
  }
  ReferenceScanner bytewise;
  const std::string near = "tarnvale:/ tarnvale//";
  for (char c : near) EXPECT_FALSE(bytewise.scan({&c, 1}));
}

}  // namespace
}  // namespace tarnvale::inject
