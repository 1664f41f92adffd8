// The decision log's encoding: escaping of outside texts, the fixed member order of each
// record and the members left out when they do not apply. Every line is also read back by
// a JSON parser, which must accept it and see the texts the escapes stand for.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/audit/record.hpp"

namespace tarnvale::audit {
namespace {

using namespace std::chrono_literals;

// 2026-12-14T22:53:18.042Z
const WallClock::time_point kAt = WallClock::time_point(1'797'288'798'042ms);

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(RecordEncodingTest, OutsideTextsAreEscapedVisiblyAndReadBackAsUnicode) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string encoded;
    std::string decoded;  // what a JSON reader sees
  };
  const Case cases[] = {
      {"plain", "api.example.com", "\"api.example.com\"", "api.example.com"},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"line feed, tab, escape, DEL", "x\n\t\x1b\x7fy", "\"x\\u000a\\u0009\\u001b\\u007fy\"",
       "x\n\t\x1b\x7fy"},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"accented and CJK kept", "caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\"",
       "caf\xc3\xa9 \xe6\x97\xa5"},
      {"C1 control",
       "a\xc2\x85"
       "b",
       "\"a\\u0085b\"",
       "a\xc2\x85"
       "b"},
      {"right-to-left override", "x\xe2\x80\xaey", "\"x\\u202ey\"", "x\xe2\x80\xaey"},
      {"line separator", "x\xe2\x80\xa8y", "\"x\\u2028y\"", "x\xe2\x80\xa8y"},
      {"byte order mark", "\xef\xbb\xbfx", "\"\\ufeffx\"", "\xef\xbb\xbfx"},
      {"stray continuation byte", "a\x80z", "\"a\\ufffdz\"", "a\xef\xbf\xbdz"},
      {"Latin-1 byte", "caf\xe9", "\"caf\\ufffd\"", "caf\xef\xbf\xbd"},
      {"truncated sequence at the end", "x\xe6\x97", "\"x\\ufffd\\ufffd\"",
       "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate half", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = json_string(c.input);
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), c.decoded);
  }
}

TEST(RecordEncodingTest, TimestampIsUtcWithMilliseconds) {
  EXPECT_EQ(rfc3339_millis(kAt), "2026-12-14T22:53:18.042Z");
  EXPECT_EQ(rfc3339_millis(WallClock::time_point(0ms)), "1970-01-01T00:00:00.000Z");
}

TEST(RecordEncodingTest, RequestMembersInFixedOrderWithAbsentOnesLeftOut) {
  RequestRecord forwarded;
  forwarded.id = "7.2";
  forwarded.client = "127.0.0.1:50312";
  forwarded.agent = "ci-bot";
  forwarded.method = "GET";
  forwarded.host = "api.example.com";
  forwarded.port = 443;
  forwarded.path = "/v1/\"x\"";
  forwarded.status = 200;
  forwarded.injected = {{true, "Echo/token", "header:Authorization"},
                        {false, "Ma\ntch", "header:x-api-key"}};
  forwarded.scrubbed = 2;
  forwarded.upstream = "[2001:db8::1]:443";
  forwarded.vault = 12ms;
  forwarded.ttfb = 30ms;
  forwarded.total = 31ms;
  forwarded.bytes_up = 517;
  forwarded.bytes_down = 2048;
  EXPECT_EQ(
      encode(forwarded, kAt),
      R"({"ts":"2026-12-14T22:53:18.042Z","event":"request","id":"7.2",)"
      R"("client":"127.0.0.1:50312","agent":"ci-bot","method":"GET","host":"api.example.com",)"
      R"("port":443,)"
      R"("path":"/v1/\"x\"","decision":"forwarded","status":200,"injected":[)"
      R"({"ref":"Echo/token","header":"Authorization","place":"header:Authorization"},)"
      R"({"match":"Ma\u000atch","header":"x-api-key","place":"header:x-api-key"}],"scrubbed":2,)"
      R"("upstream":"[2001:db8::1]:443",)"
      R"("vault_ms":12,"ttfb_ms":30,"total_ms":31,"bytes_up":517,"bytes_down":2048})");

  RequestRecord refused;
  refused.id = "7.3";
  refused.agent = "tarnvale";
  refused.method = "POST";
  refused.decision = Decision::kRefused;
  refused.code = "TR-5037";
  refused.status = 502;
  // ordered_json keeps the members in the order they were read.
  auto line = nlohmann::ordered_json::parse(encode(refused, kAt));
  EXPECT_EQ(line["decision"], "refused");
  EXPECT_EQ(line["code"], "TR-5037");
  EXPECT_EQ(line["injected"], nlohmann::ordered_json::array());
  EXPECT_FALSE(line.contains("upstream"));
  EXPECT_FALSE(line.contains("ttfb_ms"));
  EXPECT_FALSE(line.contains("scrubbed"));
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  const std::vector<std::string> expected_keys = {
      "ts",       "event",    "id",       "client",   "agent",     "method",
      "host",     "port",     "path",     "decision", "code",      "status",
      "injected", "vault_ms", "total_ms", "bytes_up", "bytes_down"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_FALSE(encode(forwarded, kAt).contains("\"code\""));
  // A request of an HTTP/2 stream names it, after its id.
  forwarded.stream = 5;
  EXPECT_TRUE(encode(forwarded, kAt).contains(R"("id":"7.2","stream":5,"client":)"));
  // A record without an agent leaves the member out.
  forwarded.agent.clear();
  EXPECT_TRUE(encode(forwarded, kAt).contains(R"("client":"127.0.0.1:50312","method":"GET",)"));
}

TEST(RecordEncodingTest, ConnectTunnelAndWebSocketMembersInFixedOrder) {
  ConnectRecord refused{"9", "[::1]:40000", "ci-bot", "10.0.0.1", 443, "TR-5070", 403};
  EXPECT_EQ(encode(refused, kAt),
            R"({"ts":"2026-12-14T22:53:18.042Z","event":"connect","id":"9",)"
            R"("client":"[::1]:40000","agent":"ci-bot","method":"CONNECT","host":"10.0.0.1",)"
            R"("port":443,"decision":"refused","code":"TR-5070","status":403})");
  // A credential that proved no agent and named none: no agent member.
  ConnectRecord unknown{"10", "[::1]:40000", "", "10.0.0.1", 443, "TR-5075", 407};
  EXPECT_TRUE(encode(unknown, kAt).contains(R"("client":"[::1]:40000","method":"CONNECT",)"));

  TunnelRecord closed{
      "9", "127.0.0.1:1", "tarnvale", "h\x80", 8443, "http/1.1", 3, tunnel_end::kClosed, "", "",
      "",  1500ms,        900,        4000};
  EXPECT_EQ(encode(closed, kAt),
            R"({"ts":"2026-12-14T22:53:18.042Z","event":"tunnel","id":"9",)"
            R"("client":"127.0.0.1:1","agent":"tarnvale","host":"h\ufffd","port":8443,)"
            R"("protocol":"http/1.1",)"
            R"("requests":3,"reason":"closed","duration_ms":1500,"bytes_up":900,)"
            R"("bytes_down":4000})");
  TunnelRecord broken = closed;
  broken.reason = tunnel_end::kError;
  broken.code = "TR-5072";
  EXPECT_TRUE(encode(broken, kAt).contains(R"("reason":"error","code":"TR-5072","duration_ms")"));
  // An HTTP/2 tunnel ended by a GOAWAY for a violation; a handshake that never completed
  // names no protocol.
  TunnelRecord goaway = closed;
  goaway.protocol = "h2";
  goaway.reason = tunnel_end::kRefused;
  goaway.code = "TR-5071";
  goaway.goaway = "ENHANCE_YOUR_CALM";
  goaway.goaway_reason = "PING \"flood\"";
  EXPECT_TRUE(
      encode(goaway, kAt)
          .contains(
              R"("port":8443,"protocol":"h2","requests":3,"reason":"refused","code":"TR-5071",)"
              R"("goaway":"ENHANCE_YOUR_CALM","goaway_reason":"PING \"flood\"","duration_ms":1500,)"));
  TunnelRecord handshake = closed;
  handshake.protocol = "";
  EXPECT_TRUE(encode(handshake, kAt).contains(R"("port":8443,"requests":3,)"));

  WebSocketRecord session{"9.2",
                          "127.0.0.1:1",
                          "ci-bot",
                          "ws.example",
                          443,
                          "/chat\"",
                          websocket_end::kUpstreamClosed,
                          61500ms,
                          10,
                          2000};
  EXPECT_EQ(encode(session, kAt),
            R"({"ts":"2026-12-14T22:53:18.042Z","event":"websocket","id":"9.2",)"
            R"("client":"127.0.0.1:1","agent":"ci-bot","host":"ws.example","port":443,)"
            R"("path":"/chat\"",)"
            R"("reason":"upstream closed","duration_ms":61500,"bytes_up":10,"bytes_down":2000})");
}

}  // namespace
}  // namespace tarnvale::audit
