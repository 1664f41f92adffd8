// Request and reply payloads: the exact bytes of a request, the action vocabulary, the
// credential check, the reply's strict reading in both forms, its limits, and what the
// caller finally gets from a reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "libs/core/wire.hpp"

namespace tarnvale::core {
namespace {

using nlohmann::json;

// Checks payloads from both ends: requests and replies are encoded and compared byte for byte, and
// hand-written JSON is put behind a format byte and given to the decoders. reply_payload builds
// that input for replies and requests alike and passes malformed text through unchanged. Refusals
// come back as error values whose code tells the kind: TR-0004 for input that breaks the rules,
// TR-0005 for content that cannot be written, TR-0010 for an empty payload. evaluate_reply is the
// last step, turning a decoded reply into a result or a gate error.
std::string payload_text(const SecretBytes& payload) { return std::string(payload.text()); }

Bytes reply_payload(std::string_view json_text) {
  Bytes out(1 + json_text.size());
  out[0] = kPayloadFormat;
  std::copy(json_text.begin(), json_text.end(), out.begin() + 1);
  return out;
}

TEST(EncodeRequestTest, WritesMembersInRecordOrderAndContentSorted) {
  // Built with "q" first; the content's members come out sorted, the record's do not.
  json content = {{"q", "GitHub"}, {"exact", true}};
  auto payload = encode_request("search.query", "trt_abc", content);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload_text(*payload),
            "\x10{\"action\":\"search.query\",\"cred\":\"trt_abc\","
            "\"content\":{\"exact\":true,\"q\":\"GitHub\"}}");
}

TEST(EncodeRequestTest, LeavesOutAbsentMembers) {
  auto bare = encode_request("system.ping", std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(payload_text(*bare), "\x10{\"action\":\"system.ping\"}");
  auto no_content = encode_request("system.ping", "trt_", std::nullopt);
  ASSERT_TRUE(no_content);
  EXPECT_EQ(payload_text(*no_content), "\x10{\"action\":\"system.ping\",\"cred\":\"trt_\"}");
}

TEST(EncodeRequestTest, WritesCompactJsonWithExactEscapes) {
  json content = {
      {"zeta", {3, -4, 1.5, nullptr, false}},
      {"B", "\"\\/\b\t\n\f\r"},
      {"a", std::string("\x01\x1f\x7f caf\xc3\xa9\x00", 10)},
      {"\xc3\xa9", {{"y", {{"k", 1}}}, {"x", json::array()}}},
  };
  auto payload = encode_request("entry.get", std::nullopt, content);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload_text(*payload),
            "\x10{\"action\":\"entry.get\",\"content\":{"
            "\"B\":\"\\\"\\\\/\\b\\t\\n\\f\\r\","
            "\"a\":\"\\u0001\\u001f\x7f caf\xc3\xa9\\u0000\","
            "\"zeta\":[3,-4,1.5,null,false],"
            "\"\xc3\xa9\":{\"x\":[],\"y\":{\"k\":1}}}}");
}

TEST(EncodeRequestTest, AcceptsExactlyTheActionVocabulary) {
  // A set drops duplicates, so a name listed twice lowers the count. The number has to be changed
  // along with kActions.
  EXPECT_EQ(std::set<std::string_view>(kActions.begin(), kActions.end()).size(), 74u);
  for (std::string_view action : kActions) {
    EXPECT_TRUE(encode_request(action, "trt_x", std::nullopt)) << action;
  }
  for (const char* action : {"Search.query", "SEARCH.QUERY", "search.Query", "search.query ",
                             " search.query", "search", "", "ext.match\n"}) {
    SCOPED_TRACE(action);
    auto payload = encode_request(action, "trt_x", std::nullopt);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, "TR-0004");
  }
}

TEST(EncodeRequestTest, CredentialMustCarryTheTokenPrefix) {
  EXPECT_TRUE(encode_request("search.query", "trt_", std::nullopt));
  // The prefix is compared with case and only at the very start: "trt" is one character short, and
  // "xtrt_" has it one place too late.
  for (const char* cred : {"", "trt", "TRT_abc", "Trt_abc", " trt_abc", "xtrt_"}) {
    SCOPED_TRACE(cred);
    auto payload = encode_request("search.query", cred, std::nullopt);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, "TR-0004");
  }
}

TEST(EncodeRequestTest, UnserialisableContentIsAnInternalError) {
  json deep = json::array();
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  // One case each for a string that is not UTF-8, a key cut off inside a UTF-8 sequence, a binary
  // value, which JSON has no form for, and an array 201 levels deep. Action and credential are
  // valid, so the content alone causes the error.
  const json cases[] = {json(std::string("\xff")), json({{std::string("\xc3"), 1}}),
                        json::binary({1, 2}), deep};
  for (const auto& content : cases) {
    auto payload = encode_request("entry.create", "trt_x", content);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, "TR-0005");
  }
}

TEST(DecodeReplyTest, ReadsBothFormsAndTreatsNullAsAbsent) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<json> result;
    std::optional<std::pair<std::string, std::string>> error;
  };
  // A reply is an object with named members or an array holding ok, result and error by position,
  // where trailing elements may be left out. The error has the same two forms, and either may sit
  // in a positional reply. An empty optional in the table stands for both a missing member and a
  // null one.
  const Case cases[] = {
      {R"({"ok":true,"result":{"b":[1],"a":"x"}})", true, json{{"a", "x"}, {"b", {1}}}, {}},
      {R"({"ok":true})", true, {}, {}},
      {R"({"result":null,"ok":true,"error":null})", true, {}, {}},
      {" \t\r\n{\"ok\" : false , \"error\" : {\"message\":\"M\",\"code\":\"C\"}}\n ",
       false,
       {},
       std::pair{"C", "M"}},
      {R"([true])", true, {}, {}},
      {R"([true,"r"])", true, json("r"), {}},
      {R"([false,null,["C","M"]])", false, {}, std::pair{"C", "M"}},
      {R"([false,null,{"code":"C","message":"M"}])", false, {}, std::pair{"C", "M"}},
      // Keys are unique per object: the same key in two objects is no repeat.
      {R"({"ok":true,"result":{"k":{"k":1},"j":[{"k":2},{"k":3}]}})",
       true,
       json{{"j", {{{"k", 2}}, {{"k", 3}}}}, {"k", {{"k", 1}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = decode_reply(reply_payload(c.text));
    ASSERT_TRUE(reply) << reply.error().code;
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->result, c.result);
    ASSERT_EQ(reply->error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(reply->error->code, c.error->first);
      EXPECT_EQ(reply->error->message, c.error->second);
    }
  }
}

TEST(DecodeReplyTest, RefusesAnythingButOneReply) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "{}",
      "[]",
      "null",
      "true",
      "\"ok\"",
      R"({"ok":true,"id":7})",
      R"({"ok":true,"ok":true})",
      R"({"ok":1})",
      R"({"ok":"true"})",
      R"({"ok":null})",
      R"({"result":1})",
      R"([true,null,null,null])",
      R"([null])",
      R"({"ok":false,"error":"denied"})",
      R"({"ok":false,"error":{"code":"C"}})",
      R"({"ok":false,"error":{"message":"M"}})",
      R"({"ok":false,"error":{"code":"C","message":"M","hint":"h"}})",
      R"({"ok":false,"error":{"code":"C","code":"D","message":"M"}})",
      R"({"ok":false,"error":{"code":1,"message":"M"}})",
      R"({"ok":false,"error":["C"]})",
      R"({"ok":false,"error":["C","M","X"]})",
      R"([false,null,{"code":"C","message":"M","message":"N"}])",
      // A key given twice is refused at every depth of the result, not merged.
      R"({"ok":true,"result":{"k":1,"k":2}})",
      R"({"ok":true,"result":{"k":1,"k":1}})",
      R"({"ok":true,"result":[{"a":{"k":1,"\u006b":2}}]})",
      R"([true,{"x":[],"y":{},"x":null}])",
      R"({"ok":true} x)",
      R"({"ok":true}{})",
      R"({"ok":true,})",
      "{\"ok\":true,\"result\":\"\xff\"}",
      "{\"ok\":true}\0"s,
      "{\"ok\":true}\0{\"id\":1}"s,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto reply = decode_reply(reply_payload(text));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "TR-0004");
  }
}

TEST(DecodeReplyTest, ChecksFramingBeforeJson) {
  auto empty = decode_reply({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "TR-0010");
  // Values near 0x10, the accepted format: 0x11 and 0x1f share its upper half and 0x90 its lower
  // seven bits, so a masked comparison would let them in. The JSON behind is valid, which leaves
  // the format byte as the only cause.
  for (int format : {0x00, 0x01, 0x11, 0x20, 0x1f, 0x90}) {
    SCOPED_TRACE(format);
    Bytes payload = reply_payload(R"({"ok":true})");
    payload[0] = static_cast<std::uint8_t>(format);
    auto reply = decode_reply(payload);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "TR-0004");
  }
}

TEST(DecodeReplyTest, AcceptsUpToTheSizeLimit) {
  Bytes payload = reply_payload(R"({"ok":true})");
  // White space after the value is legal JSON, so padding changes the size and nothing else. The
  // format byte counts towards the limit.
  payload.resize(kMaxPayloadLen, ' ');
  EXPECT_TRUE(decode_reply(payload));
  payload.push_back(' ');
  auto reply = decode_reply(payload);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "TR-0004");
}

TEST(DecodeReplyTest, LimitsNestingTo128Levels) {
  // The reply object itself is the first level.
  auto nested = [](std::size_t arrays) {
    return "{\"ok\":true,\"result\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // 127 arrays inside the reply object make 128 levels, the most allowed; 128 arrays make 129. The
  // case of 100000 shows that extreme depth is refused without the stack running out.
  EXPECT_TRUE(decode_reply(reply_payload(nested(127))));
  for (std::size_t arrays : {std::size_t{128}, std::size_t{100000}}) {
    auto reply = decode_reply(reply_payload(nested(arrays)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "TR-0004");
  }
}

TEST(EvaluateReplyTest, GivesResultOrGateError) {
  // With ok true the error is dropped, even when one is present.
  auto result = evaluate_reply(Reply{true, json{{"k", "v"}}, ReplyError{"C", "ignored"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"k", "v"}}));
  // An absent result reaches the caller as JSON null, not as an error.
  auto none = evaluate_reply(Reply{true, std::nullopt, std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  struct Case {
    std::optional<ReplyError> error;
    const char* display;
  };
  const Case cases[] = {
      {ReplyError{"NOT_FOUND", "no such entry"}, "TR-2047: gate error NOT_FOUND: no such entry"},
      {std::nullopt, "TR-2047: gate error UNKNOWN: no detail"},
  };
  for (const auto& c : cases) {
    // ok alone decides: the result is ignored when it is false, and a missing error gets the code
    // UNKNOWN and the text "no detail".
    auto failed = evaluate_reply(Reply{false, json("unused"), c.error});
    ASSERT_FALSE(failed);
    EXPECT_EQ(display(failed.error()), c.display);
  }
  // Through the payload: "error": null is no error at all.
  auto decoded = decode_reply(reply_payload(R"({"ok":false,"error":null})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(evaluate_reply(std::move(*decoded)).error().detail, "gate error UNKNOWN: no detail");
}

TEST(GateSideTest, RequestsRoundTripInEitherForm) {
  json content = {{"url", "https://example.test/"}};
  auto payload = encode_request("ext.match", "trt_token", content);
  ASSERT_TRUE(payload);
  auto request = decode_request(*payload);
  ASSERT_TRUE(request) << request.error().code;
  EXPECT_EQ(request->action, "ext.match");
  ASSERT_TRUE(request->cred);
  EXPECT_EQ(request->cred->text(), "trt_token");
  EXPECT_EQ(request->content, content);

  // Decoding does not check the action vocabulary: encode_request would refuse this name, so
  // whoever handles the request must deal with unknown ones. A null in the credential's place
  // counts as absent.
  auto positional = decode_request(reply_payload(R"(["not.an.action",null,[1]])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->action, "not.an.action");
  EXPECT_FALSE(positional->cred);
  EXPECT_EQ(positional->content, json::array({1}));

  for (const char* text :
       {R"({"cred":"trt_"})", R"({"action":"a","action":"b"})", R"({"action":"a","extra":1})",
        R"({"action":"a","content":{"q":"x","exact":true,"q":"y"}})", R"({"action":"a","cred":7})",
        R"(["a",null,null,null])"}) {
    SCOPED_TRACE(text);
    auto refused = decode_request(reply_payload(text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "TR-0004");
  }
}

TEST(GateSideTest, RepliesRoundTrip) {
  const Reply replies[] = {
      Reply{true, json{{"entries", {{{"title", "t"}}}}}, std::nullopt},
      Reply{true, std::nullopt, std::nullopt},
      Reply{false, std::nullopt, ReplyError{"C\n", "M\"/"}},
  };
  for (const auto& original : replies) {
    auto payload = encode_reply(original);
    ASSERT_TRUE(payload);
    auto decoded = decode_reply(*payload);
    ASSERT_TRUE(decoded) << payload_text(*payload);
    EXPECT_EQ(decoded->ok, original.ok);
    EXPECT_EQ(decoded->result, original.result);
    EXPECT_EQ(decoded->error.has_value(), original.error.has_value());
  }
  // The absent result is left out, not written as null, and the error takes its object form.
  auto written = encode_reply(Reply{false, std::nullopt, ReplyError{"C", "M"}});
  ASSERT_TRUE(written);
  EXPECT_EQ(payload_text(*written),
            "\x10{\"ok\":false,\"error\":{\"code\":\"C\",\"message\":\"M\"}}");
}

}  // namespace
}  // namespace tarnvale::core
