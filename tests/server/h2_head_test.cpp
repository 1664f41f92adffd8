// The mapping of an HTTP/2 HEADERS block onto the request head an exchange serves.

#include <gtest/gtest.h>

#include "src/server/h2_head.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {
namespace {

using Fields = std::vector<H2HeadField>;

// A valid GET with the extra fields placed after the pseudo-headers, so a case built on it differs
// from an accepted request only by what it adds.
Fields request(std::initializer_list<H2HeadField> extra = {}) {
  Fields fields = {{":method", "GET"},
                   {":scheme", "https"},
                   {":authority", "api.example.com"},
                   {":path", "/v1?x=1"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

TEST(H2HeadTest, PseudoHeadersBecomeTheHttp11Head) {
  // The two cookie fields are split by another field on purpose: they must still be joined into
  // one, in order, with "; " between them.
  auto head = map_h2_request_head(
      request({{"accept", "*/*"}, {"cookie", "a=1"}, {"te", "trailers"}, {"cookie", "b=2"}}));
  ASSERT_TRUE(head) << head.error().reason;
  EXPECT_EQ(head->method(), http::verb::get);
  EXPECT_EQ(head->target(), "/v1?x=1");
  EXPECT_EQ(head->version(), 11);
  EXPECT_EQ((*head)[http::field::host], "api.example.com");
  // Host leads the head even though :authority arrives third in the block.
  EXPECT_EQ(head->begin()->name(), http::field::host);
  EXPECT_EQ((*head)[http::field::cookie], "a=1; b=2");
  EXPECT_EQ((*head)["accept"], "*/*");
  EXPECT_EQ((*head)[http::field::te], "trailers");

  // Without :authority the host field is the Host; the same host in both is fine.
  Fields no_authority = {
      {":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}, {"host", "h.example:8443"}};
  // The asterisk target is accepted here because the method is OPTIONS; the refusal cases below
  // include the same path with GET.
  auto options = map_h2_request_head(no_authority);
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)[http::field::host], "h.example:8443");
  EXPECT_EQ(options->target(), "*");
  // The authority is api.example.com, so this passes only if the two host names are compared
  // without regard to letter case.
  EXPECT_TRUE(map_h2_request_head(request({{"host", "API.example.com"}})));
}

TEST(H2HeadTest, RefusalsResetTheStreamOrAnswerAsHttp11Would) {
  // One byte above the limit for a single field.
  const std::string big_value(kMaxFieldSize + 1, 'v');
  // An eighth of the head limit, so the nine fields in the "head too large" case come to about 9/8
  // of it.
  const std::string half(kHeadLimit / 8, 'h');
  struct Case {
    const char* name;
    Fields fields;
    unsigned status;  // 0: reset
  };
  // Malformed pseudo-headers, names, values and connection-level fields expect a reset. Host
  // conflicts, a repeated content-length and a target that is not UTF-8 expect 400, and excess
  // size or count expects 431. Equal duplicates are refused as well: two hosts "a", or
  // content-length 5 sent twice. The NUL case passes its length of 3 explicitly, because a view
  // made from the bare literal would stop after the "a".
  std::vector<Case> cases = {
      {"pseudo after regular", {{":method", "GET"}, {"accept", "x"}, {":path", "/"}}, 0},
      {"repeated pseudo", request({{":path", "/again"}}), 0},
      {"unknown pseudo", request({{":protocol", "websocket"}}), 0},
      {"empty path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, 0},
      {"missing path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}, 0},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "a:443"}}, 0},
      {"extended CONNECT",
       {{":method", "CONNECT"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}},
       0},
      {"http scheme", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}, 0},
      {"absolute path", {{":method", "GET"}, {":scheme", "https"}, {":path", "https://a/"}}, 0},
      {"asterisk for GET", {{":method", "GET"}, {":scheme", "https"}, {":path", "*"}}, 0},
      {"blank in path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a b"}}, 0},
      {"method not a token", {{":method", "G T"}, {":scheme", "https"}, {":path", "/"}}, 0},
      {"userinfo",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "u@a"}},
       0},
      {"upper-case name", request({{"Accept", "x"}}), 0},
      {"name not a token", request({{"a b", "x"}}), 0},
      {"CR LF in value", request({{"x-evil", "a\r\nHost: b"}}), 0},
      {"NUL in value", request({{"x-evil", std::string_view("a\0b", 3)}}), 0},
      {"connection", request({{"connection", "close"}}), 0},
      {"keep-alive", request({{"keep-alive", "5"}}), 0},
      {"proxy-connection", request({{"proxy-connection", "x"}}), 0},
      {"transfer-encoding", request({{"transfer-encoding", "chunked"}}), 0},
      {"upgrade h2c", request({{"upgrade", "h2c"}}), 0},
      {"te gzip", request({{"te", "gzip"}}), 0},
      {"other host", request({{"host", "elsewhere.example"}}), 400},
      {"two hosts",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "a"}},
       400},
      {"repeated content-length", request({{"content-length", "5"}, {"content-length", "5"}}), 400},
      {"target not UTF-8", {{":method", "GET"}, {":scheme", "https"}, {":path", "/\xff"}}, 400},
      {"field too large", request({{"x-big", big_value}}), 431},
      {"head too large",
       request({{"a", half},
                {"b", half},
                {"c", half},
                {"d", half},
                {"e", half},
                {"f", half},
                {"g", half},
                {"h", half},
                {"i", half}}),
       431},
  };
  Fields many = request();
  // Together with the Host line made from :authority these come to 102 lines.
  for (int i = 0; i < 101; ++i) many.push_back({"x-line", "v"});
  cases.push_back({"101 fields", many, 431});
  Fields hundred = request();
  for (int i = 0; i < 99; ++i) hundred.push_back({"x-line", "v"});
  // Accepting this block also shows that :method, :scheme and :path do not count as lines.
  EXPECT_TRUE(map_h2_request_head(hundred));  // Host and 99 more: 100 lines

  for (const auto& c : cases) {
    // The cases share the assertions below, so the trace is what names the one that failed.
    SCOPED_TRACE(c.name);
    auto head = map_h2_request_head(c.fields);
    // ASSERT rather than EXPECT, because error() may only be read when there is no head; an
    // accepted case therefore ends the whole test.
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, c.status) << head.error().reason;
  }
}

TEST(H2HeadTest, DecodedBytesPastTheHeadLimitMarkABomb) {
  // One table entry referenced over and over decodes to far more than was sent.
  const std::string entry(4000, 'x');
  H2HeadBuilder builder;
  for (const auto& field : request()) builder.add(field.name, field.value);
  // This name alone would be an ordinary refusal. Adding it first checks that the builder goes on
  // counting after a refusal and that the later overflow decides the result.
  builder.add("Bad Name", "refused first");
  // The values alone decode to 200 * 4000 = 800000 bytes.
  for (int i = 0; i < 200; ++i) builder.add("x-entry", entry);
  auto head = builder.finish();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().status, 431);
  EXPECT_TRUE(head.error().bomb);

  // A plain oversized field is no bomb.
  auto big = map_h2_request_head(request({{"x-big", std::string(kMaxFieldSize + 1, 'v')}}));
  ASSERT_FALSE(big);
  // The bomb flag, not the status, tells the two apart: the table of cases above expects 431 for
  // this field as well.
  EXPECT_FALSE(big.error().bomb);
}

TEST(H2HeadTest, TrailersKeepRegularFieldsAndRefuseTheRest) {
  H2TrailerBuilder kept;
  kept.add("x-checksum", "abc");
  kept.add("grpc-status", "0");
  ASSERT_TRUE(kept.result());
  EXPECT_EQ(kept.fields()["x-checksum"], "abc");
  // A pseudo-header, an upper-case name, a connection-level field and a line feed in a value. Each
  // gets a fresh builder, so one refusal cannot hide that another field was accepted.
  for (auto [name, value] : std::vector<std::pair<std::string_view, std::string_view>>{
           {":status", "200"}, {"X-Upper", "v"}, {"connection", "close"}, {"x-bad", "a\nb"}}) {
    SCOPED_TRACE(name);
    H2TrailerBuilder refused;
    refused.add(name, value);
    EXPECT_FALSE(refused.result());
  }
}

}  // namespace
}  // namespace tarnvale::server
