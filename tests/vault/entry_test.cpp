// The vault's entry records as decoded from a gate result, the two result wrappers, and
// opening tier-2 fields.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "src/vault/entry.hpp"
#include "src/vault/gate_lookup.hpp"

namespace tarnvale::vault {
namespace {

using nlohmann::json;

// One record in both spellings must decode to the same Entry. The positional form goes by order:
// id, type, title, data for the record; title, notes, fields, urls for its data; label, value,
// kind, tier for a field. The object form may carry members the decoder does not know, here
// `extra`.
TEST(DecodeEntry, ReadsObjectAndPositionalForms) {
  auto object = decode_entry(json::parse(R"({
      "entry_id": "e1", "type": "login", "title": "Svc", "extra": {"deep": [1, 2]},
      "data": {"title": "Inner", "notes": null, "urls": ["api.example.com"],
               "fields": [{"label": "key", "value": "v", "kind": "password", "tier": 2},
                          {"label": "bare"}]}})"));
  auto positional = decode_entry(json::parse(R"(
      ["e1", "login", "Svc", ["Inner", null, [["key", "v", "password", 2], ["bare"]],
                              ["api.example.com"]]])"));
  for (const auto* decoded : {&object, &positional}) {
    ASSERT_TRUE(decoded->has_value()) << decoded->error();
    const Entry& e = **decoded;
    EXPECT_EQ(e.entry_id, "e1");
    EXPECT_EQ(e.type, "login");
    EXPECT_EQ(e.title, "Svc");
    ASSERT_TRUE(e.data.has_value());
    EXPECT_EQ(e.data->title, "Inner");
    // `type` is left out and `notes` is null, and both read as nullopt. The inner title stays
    // apart from the record's own: "Inner" against "Svc".
    EXPECT_EQ(e.data->type, std::nullopt);
    EXPECT_EQ(e.data->notes, std::nullopt);
    EXPECT_EQ(e.data->urls, std::vector<std::string>{"api.example.com"});
    ASSERT_EQ(e.data->fields.size(), 2u);
    EXPECT_EQ(e.data->fields[0].label, "key");
    EXPECT_EQ(e.data->fields[0].value, "v");
    EXPECT_EQ(e.data->fields[0].kind, "password");
    EXPECT_EQ(e.data->fields[0].tier, 2);
    EXPECT_EQ(e.data->fields[1].value, "");  // value absent: empty
    EXPECT_EQ(e.data->fields[1].tier, 1);    // tier absent: 1
  }
}

TEST(DecodeEntry, ReadsDataUnderItsAlias) {
  auto e = decode_entry(json::parse(R"({"entry_id":"e","vault_data":{"urls":["a.example"]}})"));
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->data.has_value());
  EXPECT_EQ(e->data->urls, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(e->data->fields.empty());

  auto bare = decode_entry(json::parse(R"({"entry_id":"e","data":null,"title":null})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->data.has_value());
  EXPECT_FALSE(bare->title.has_value());
}

TEST(DecodeEntry, RefusesMalformedRecords) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Null is refused for `entry_id`, `fields` and a field's `value`, even though leaving `value`
  // out gives an empty string. The positional record and field stop at four elements: fewer may
  // do, but a fifth is an error, unlike an unknown member of an object.
  const Case cases[] = {
      {R"({"entry_id":"e","data":{},"vault_data":{}})", "duplicate field `data`"},
      {R"({"title":"t"})", "missing field `entry_id`"},
      {R"([])", "missing field `entry_id`"},
      {R"(["e", null, null, null, null])",
       "invalid length: 5 elements, expected at most 4 for struct Entry"},
      {R"({"entry_id":7})", "invalid type: integer, expected a string"},
      {R"({"entry_id":null})", "invalid type: null, expected a string"},
      {R"("e1")", "invalid type: string, expected struct Entry"},
      {R"({"entry_id":"e","data":"x"})", "invalid type: string, expected struct EntryData"},
      {R"({"entry_id":"e","data":{"urls":[1]}})", "invalid type: integer, expected a string"},
      {R"({"entry_id":"e","data":{"fields":null}})", "invalid type: null, expected a sequence"},
      {R"({"entry_id":"e","data":{"fields":[{"value":"v"}]}})", "missing field `label`"},
      {R"({"entry_id":"e","data":{"fields":[{"label":"k","value":null}]}})",
       "invalid type: null, expected a string"},
      {R"({"entry_id":"e","data":{"fields":[["k","v",null,1,0]]}})",
       "invalid length: 5 elements, expected at most 4 for struct Field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_entry(json::parse(c.text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(DecodeField, AcceptsOnlyIntegerTiersFrom0To255) {
  struct Case {
    const char* tier;
    std::optional<int> value;
  };
  // A number outside the range is refused, not wrapped: cut to a byte, 256 would become 0 and 300
  // would become 44, quietly giving the field another tier. 2.0 is refused too, since JSON written
  // with a fraction parses as floating point whatever its value.
  const Case cases[] = {{"0", 0},
                        {"1", 1},
                        {"2", 2},
                        {"255", 255},
                        {"256", std::nullopt},
                        {"300", std::nullopt},
                        {"-1", std::nullopt},
                        {"2.5", std::nullopt},
                        {"2.0", std::nullopt},
                        {"\"2\"", std::nullopt},
                        {"null", std::nullopt},
                        {"true", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier);
    // The tier is pasted in as raw JSON, so each case picks the type as well as the value: 2
    // arrives as an integer, "2" with its quotes as a string.
    auto got = decode_field(json::parse(std::string(R"({"label":"k","tier":)") + c.tier + "}"));
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(got->tier, *c.value);
    }
  }
  // Messages name the member's type, never its value.
  auto secret = decode_field(json::parse(R"({"label":"k","value":"hunter2","tier":"hunter2"})"));
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().find("hunter2"), std::string::npos);
}

// The order must follow the alternatives of SearchResponse, because the test casts a shape to a
// number and compares it with index(). None stands for a decode that fails and has no alternative.
enum class Shape { List, Wrapped, Count, None };

TEST(DecodeSearchResponse, TriesListThenWrappedThenCount) {
  struct Case {
    const char* text;
    Shape shape;
    std::size_t size;  // entries, or the count
  };
  // The first shape that decodes in full wins. One good entry beside count 5 gives Wrapped with
  // size 1; with a string under `entries`, the same count gives Count 5. A single bad entry spoils
  // its whole shape, so the tier of 300 ends in None, not in a shorter list. An array inside
  // `matches` is refused, though a list may hold positional entries.
  const Case cases[] = {
      {R"([])", Shape::List, 0},
      {R"([{"entry_id":"a"},["b"]])", Shape::List, 2},
      {R"({"entries":[]})", Shape::Wrapped, 0},
      {R"({"entries":[{"entry_id":"a"}],"count":5})", Shape::Wrapped, 1},
      {R"({"entries":"no","count":5})", Shape::Count, 5},
      {R"({"count":0})", Shape::Count, 0},
      {R"({"count":2,"titles":["a","b"],"matches":[{"title":"a"},{"type":"login"}],"message":"m"})",
       Shape::Count, 2},
      {R"({"count":2,"titles":null,"matches":null,"message":null})", Shape::Count, 2},
      {R"({"message":"x"})", Shape::None, 0},
      {R"(null)", Shape::None, 0},
      {R"("[]")", Shape::None, 0},
      {R"([{"entry_id":"a","data":{"fields":[{"label":"k","tier":300}]}}])", Shape::None, 0},
      {R"({"entries":[{"title":"no id"}]})", Shape::None, 0},
      {R"({"count":-1})", Shape::None, 0},
      {R"({"count":1.0})", Shape::None, 0},
      {R"({"count":1,"titles":[1]})", Shape::None, 0},
      {R"({"count":1,"matches":[["positional"]]})", Shape::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_search_response(json::parse(c.text));
    if (c.shape == Shape::None) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "data did not match any variant of untagged enum SearchResponse");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->index(), static_cast<std::size_t>(c.shape));
    if (auto* list = std::get_if<SearchList>(&*got)) {
      EXPECT_EQ(list->entries.size(), c.size);
    }
    if (auto* wrapped = std::get_if<SearchWrapped>(&*got)) {
      EXPECT_EQ(wrapped->entries.size(), c.size);
    }
    if (auto* count = std::get_if<SearchCount>(&*got)) {
      EXPECT_EQ(count->count, c.size);
    }
  }
}

// The codes tell the two calls apart: TR-5031 for a search, TR-5050 for a match, each with its own
// prefix before the decoder's message.
TEST(GateResults, WrapDecoderFailuresWithTheirCodes) {
  auto none = search_result(json(nullptr));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "TR-5031");
  EXPECT_EQ(none.error().detail,
            "search shape: data did not match any variant of untagged enum SearchResponse");

  // A match answer has to be a bare list, so the wrapped form that a search accepts is refused
  // here, as is null.
  for (const char* text : {"null", R"({"entries":[]})", R"([{"entry_id":"a","tier":"x"},5])"}) {
    SCOPED_TRACE(text);
    auto got = match_result(json::parse(text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "TR-5050");
    EXPECT_TRUE(got.error().detail.starts_with("match shape: ")) << got.error().detail;
  }
  auto tier = match_result(
      json::parse(R"([{"entry_id":"a","data":{"fields":[{"label":"k","tier":2.5}]}}])"));
  ASSERT_FALSE(tier.has_value());
  EXPECT_EQ(tier.error().code, "TR-5050");

  auto empty = match_result(json::array());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// seal: a tier-2 value as the vault stores it.
std::string seal(const core::SecretBytes& l2, std::string_view label, std::string_view plain) {
  // The key comes from the label as well as from l2, so the value opens again only under the same
  // spelling of the label.
  auto key = core::field_key(l2.view(), label);
  auto sealed = core::aead_seal(key.view(), core::as_bytes(plain));
  EXPECT_TRUE(sealed.has_value());
  return core::base64_encode(*sealed);
}

// Drives the coroutine to its end on a private io_context, so tests can call it like a plain
// function. run() returns once the coroutine has finished and its handler has filled `out`; until
// then `out` is empty and must not be read.
std::expected<core::SecretBytes, common::ProxyError> open(boost::asio::thread_pool& pool,
                                                          const core::SecretBytes& l2,
                                                          std::string label, std::string value) {
  boost::asio::io_context io;
  std::optional<std::expected<core::SecretBytes, common::ProxyError>> out;
  boost::asio::co_spawn(io, open_sealed_field(pool, l2, std::move(label), std::move(value)),
                        [&](std::exception_ptr, auto result) { out.emplace(std::move(result)); });
  io.run();
  return std::move(*out);
}

TEST(OpenSealedField, OpensWithTheLabelAsStoredAndReportsFailures) {
  boost::asio::thread_pool pool(1);
  core::SecretBytes l2(core::Bytes(16, 0x42));
  std::string sealed = seal(l2, "Token", "plain value");

  auto opened = open(pool, l2, "Token", sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  EXPECT_EQ(opened->text(), "plain value");

  struct Case {
    std::string label;
    std::string value;
    std::string detail_prefix;
  };
  // The cases fail for different reasons, told apart by the inner code: a key derived from another
  // label, text that is not base64, 27 decoded bytes refused with a code of their own, and a value
  // that was sealed properly but is not UTF-8.
  const Case cases[] = {
      {"token", sealed, "decrypt token: TarnvaleError { code: \"TR-0003\""},  // label case matters
      {"Token", "not base64!", "decrypt Token: TarnvaleError { code: \"TR-0002\""},
      {"Token", core::base64_encode(core::Bytes(27, 1)),
       "decrypt Token: TarnvaleError { code: \"TR-0010\""},
      {"Token", seal(l2, "Token", "\xff\xfe"), "decrypt Token: TarnvaleError { code: \"TR-0006\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.value);
    auto got = open(pool, l2, c.label, c.value);
    ASSERT_FALSE(got.has_value());
    // The caller sees the one code TR-5036 for all of them; the reason survives only in the
    // detail, which names the label but must not show the plaintext.
    EXPECT_EQ(got.error().code, "TR-5036");
    EXPECT_TRUE(got.error().detail.starts_with(c.detail_prefix)) << got.error().detail;
    EXPECT_EQ(got.error().detail.find("plain value"), std::string::npos);
  }
  // The pool is declared first and so destroyed last; joining here makes its thread finish before
  // l2 and the other locals go.
  pool.join();
}

}  // namespace
}  // namespace tarnvale::vault
