// The pure rules a tunnel applies to each message: hop-by-hop headers, request framing,
// the Host check, the URLs built from the tunnel's authority and the request target, and
// the recognition and hygiene of a WebSocket opening handshake.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include "src/server/deadline_body.hpp"
#include "src/server/headers.hpp"
#include "src/server/request_target.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::server {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

http::fields make_fields(const Lines& lines) {
  http::fields fields;
  for (const auto& [name, value] : lines) fields.insert(name, value);
  return fields;
}

std::vector<std::string> names(const http::fields& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) out.emplace_back(field.name_string());
  return out;
}

TEST(StripHopByHop, RemovesConnectionNamedAndFixedHeadersKeepsTrailer) {
  auto fields = make_fields({{"Connection", "X-Custom, keep-alive, , close, bad name"},
                             {"connection", "X-Second"},
                             {"X-Custom", "1"},
                             {"X-Second", "2"},
                             {"bad name", "kept: not a header name"},
                             {"Keep-Alive", "timeout=5"},
                             {"Proxy-Authorization", "Basic eA=="},
                             {"Proxy-Authenticate", "Basic"},
                             {"Proxy-Connection", "keep-alive"},
                             {"TE", "trailers"},
                             {"Trailers", "x"},
                             {"Transfer-Encoding", "chunked"},
                             {"Upgrade", "websocket"},
                             {"Trailer", "X-Checksum"},
                             {"Host", "example.com"},
                             {"Accept", "*/*"}});
  strip_hop_by_hop(fields);
  EXPECT_EQ(names(fields), (std::vector<std::string>{"bad name", "Trailer", "Host", "Accept"}));
}

TEST(StripHopByHop, RemovesEverySetCookieSeparately) {
  auto fields = make_fields({{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Vary", "Cookie"}});
  remove_set_cookie(fields);
  EXPECT_EQ(names(fields), (std::vector<std::string>{"Vary"}));
}

TEST(RemoveToken, TakesTheTokenOutOfEveryLineAndKeepsTheRest) {
  struct Case {
    Lines lines;
    std::optional<std::string> left;  // the one Expect line left
  };
  const Case cases[] = {
      {{{"Expect", "100-continue"}}, std::nullopt},
      {{{"Expect", "100-Continue, x-a"}}, "x-a"},
      {{{"expect", "x-a"}, {"Expect", " 100-continue ,x-b"}}, "x-a, x-b"},
      {{{"Expect", "100-continue"}, {"Expect", "100-continue"}}, std::nullopt},
      {{{"Expect", ", 100-continue,"}}, std::nullopt},
      {{{"Expect", "x-a ,x-b"}}, "x-a ,x-b"},  // nothing to take: left as written
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fields = make_fields(c.lines);
    fields.insert("Accept", "*/*");
    remove_token(fields, http::field::expect, "100-continue");
    SCOPED_TRACE(joined_list(make_fields(c.lines), http::field::expect));
    auto [first, last] = fields.equal_range(http::field::expect);
    if (!c.left) {
      EXPECT_EQ(first, last);
    } else {
      ASSERT_NE(first, last);
      EXPECT_EQ(std::next(first), last);
      EXPECT_EQ(first->value(), *c.left);
    }
    EXPECT_EQ(fields[http::field::accept], "*/*");
  }
}

TEST(RequestFraming, RefusesEveryAmbiguousLength) {
  struct Case {
    Lines lines;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"Content-Length", "5"}}, ""},
      {{{"Transfer-Encoding", "chunked"}}, ""},
      {{{"Transfer-Encoding", "Chunked"}}, ""},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       "both Content-Length and Transfer-Encoding"},
      {{{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}},
       "both Content-Length and Transfer-Encoding"},
      {{{"Content-Length", "5"}, {"Content-Length", "5"}}, "repeated Content-Length"},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, "repeated Content-Length"},
      {{{"Content-Length", "5, 5"}}, "repeated Content-Length"},
      {{{"Transfer-Encoding", "gzip"}}, "Transfer-Encoding other than chunked"},
      {{{"Transfer-Encoding", "chunked, gzip"}}, "Transfer-Encoding other than chunked"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "Transfer-Encoding other than chunked"},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       "Transfer-Encoding other than chunked"},
      {{{"Transfer-Encoding", ""}}, "Transfer-Encoding other than chunked"},
      {{{"Connection", "content-length"}, {"Content-Length", "5"}},
       "Connection names Content-Length or Transfer-Encoding"},
      {{{"Connection", "keep-alive, Transfer-Encoding"}, {"Transfer-Encoding", "chunked"}},
       "Connection names Content-Length or Transfer-Encoding"},
      {{{"Connection", "close"}, {"Connection", " CONTENT-LENGTH "}},
       "Connection names Content-Length or Transfer-Encoding"},
      {{{"Connection", "content-length"}}, "Connection names Content-Length or Transfer-Encoding"},
      {{{"Connection", "x-content-length, upgrade"}, {"Content-Length", "5"}}, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.lines) trace += name + ": " + value + " | ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(framing_error(make_fields(c.lines)), c.error);
  }
}

TEST(HeadRefusal, VersionLinesFramingAndHeadRulesInThatOrder) {
  struct Case {
    unsigned version;
    Lines lines;
    std::optional<Refusal> refusal;
  };
  Lines too_many(kMaxHeaderLines + 1, {"X-Line", "1"});
  Lines just_enough(kMaxHeaderLines, {"X-Line", "1"});
  auto with = [](Lines lines, std::pair<std::string, std::string> line) {
    lines.push_back(std::move(line));
    return lines;
  };
  const std::vector<Case> cases = {
      {11, {{"Host", "a"}}, std::nullopt},
      {10, {}, std::nullopt},
      {11, just_enough, std::nullopt},
      {20,
       {{"Content-Length", "5"}, {"Content-Length", "6"}},
       Refusal{505, "unsupported HTTP version"}},
      {9, {}, Refusal{505, "unsupported HTTP version"}},
      {11, with(too_many, {"Content-Length", "5, 5"}), Refusal{431, "more than 100 header lines"}},
      {11,
       {{"Host", "a"}, {"Host", "b"}, {"Transfer-Encoding", "gzip"}},
       Refusal{400, "ambiguous request framing: Transfer-Encoding other than chunked"}},
      {11, {{"Host", "a"}, {"Host", "b"}}, Refusal{400, "more than one Host header"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.size());
    http::request_header<> head;
    head.version(c.version);
    for (const auto& [name, value] : c.lines) head.insert(name, value);
    auto refusal = head_refusal(head);
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, c.refusal->status);
    EXPECT_EQ(refusal->reason, c.refusal->reason);
  }
}

TEST(TunnelUrls, AuthorityForwardAndMatchUrls) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string forward;
    std::string match;
  };
  const std::vector<Case> cases = {
      {"api.example.com", 443, "/v1/items?limit=5&x=%20",
       "https://api.example.com/v1/items?limit=5&x=%20", "https://api.example.com/v1/items"},
      {"api.example.com", 8443, "/", "https://api.example.com:8443/",
       "https://api.example.com:8443/"},
      {"::1", 443, "/a?", "https://[::1]/a?", "https://[::1]/a"},
      {"2001:db8::7", 8443, "/p", "https://[2001:db8::7]:8443/p", "https://[2001:db8::7]:8443/p"},
      {"h", 443, "http://other.example/x/y?z", "https://h/x/y?z", "https://h/x/y"},
      {"h", 443, "http://other.example", "https://h/", "https://h/"},
      {"h", 443, "*", "https://h/", "https://h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    std::string forward = "stale";
    std::string match = "stale";
    build_request_urls(tunnel_authority(c.host, c.port), c.target, forward, match);
    EXPECT_EQ(forward, c.forward);
    EXPECT_EQ(match, c.match);
  }
}

TEST(HostCheck, ComparesHostPartsIgnoringCaseAndPort) {
  struct Case {
    std::string request_host;
    std::string authority;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"api.example.com", "api.example.com", true},
      {"API.Example.COM:8443", "api.example.com", true},
      {"api.example.com:1", "api.example.com:8443", true},
      {"[::1]:443", "[::1]", true},
      {":8443", "api.example.com", true},  // empty host part: nothing to compare
      {"evil.example", "api.example.com", false},
      {"api.example.com.evil.example", "api.example.com", false},
      {"[::2]", "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_host + " vs " + c.authority);
    EXPECT_EQ(host_matches(c.request_host, c.authority), c.matches);
  }
}

TEST(HostCheck, TakesPrintableHostHeaderElseAbsoluteTargetElseNothing) {
  http::request_header<> head;
  head.target("/x");
  EXPECT_EQ(host_to_check(head), std::nullopt);
  head.target("https://target.example:8443/x");
  EXPECT_EQ(host_to_check(head), "target.example:8443");
  head.set(http::field::host, "bad\x01host");
  EXPECT_EQ(host_to_check(head), "target.example:8443");
  head.set(http::field::host, "good\t.example");
  EXPECT_EQ(host_to_check(head), "good\t.example");
}

TEST(WebSocketHandshake, OnlyABodilessGetUpgradingToWebSocketAlone) {
  struct Case {
    std::string name;
    std::string head;
    bool upgrade;
  };
  const std::string get = "GET /socket HTTP/1.1\r\nHost: h\r\n";
  const std::vector<Case> cases = {
      {"canonical", get + "Upgrade: websocket\r\nConnection: Upgrade\r\n", true},
      {"any case, token among others",
       get + "Upgrade: WebSocket \r\nConnection: keep-alive, UPGRADE\r\n", true},
      {"token in a second Connection line",
       get + "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n", true},
      {"another protocol", get + "Upgrade: h2c\r\nConnection: Upgrade\r\n", false},
      {"websocket among others", get + "Upgrade: websocket, h2c\r\nConnection: Upgrade\r\n", false},
      {"two Upgrade lines",
       get + "Upgrade: websocket\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", false},
      {"Connection without upgrade", get + "Upgrade: websocket\r\nConnection: close\r\n", false},
      {"no Connection", get + "Upgrade: websocket\r\n", false},
      {"a body", get + "Upgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 2\r\n", false},
      {"not a GET",
       "POST /socket HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Content-Length: 0\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    std::string head = c.head + "\r\n";
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_header_done());
    EXPECT_EQ(is_websocket_upgrade(parser.get(), !parser.is_done()), c.upgrade);
  }
}

TEST(WebSocketHandshake, HygieneKeepsTheUpgradeHeadersAndDropsTheRest) {
  auto fields = make_fields({{"Host", "h"},
                             {"Connection", "Upgrade, X-Hop, Sec-WebSocket-Key"},
                             {"Upgrade", "websocket"},
                             {"X-Hop", "1"},
                             {"Keep-Alive", "timeout=5"},
                             {"Proxy-Authorization", "Basic eA=="},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"Sec-WebSocket-Version", "13"},
                             {"sec-websocket-protocol", "chat, superchat"},
                             {"Authorization", "Bearer secret"}});
  strip_hop_by_hop_keeping_websocket(fields);
  EXPECT_EQ(names(fields),
            (std::vector<std::string>{"Host", "Authorization", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "sec-websocket-protocol", "Upgrade",
                                      "Connection"}));
  EXPECT_EQ(fields[http::field::upgrade], "websocket");
  EXPECT_EQ(fields[http::field::connection], "upgrade");
  EXPECT_EQ(fields["Sec-WebSocket-Key"], "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(fields["Sec-WebSocket-Protocol"], "chat, superchat");
}

TEST(WebSocketHandshake, OnlyA101UpgradingToWebSocketAcceptsIt) {
  http::response_header<> head;
  head.result(101);
  head.set(http::field::upgrade, "WebSocket");
  EXPECT_TRUE(accepts_websocket(head));
  head.set(http::field::upgrade, "h2c");
  EXPECT_FALSE(accepts_websocket(head));
  head.set(http::field::upgrade, "websocket");
  head.result(200);
  EXPECT_FALSE(accepts_websocket(head));
}

TEST(DeadlineBody, IdleBeforeAbsoluteAfterwards) {
  auto start = std::chrono::steady_clock::now();
  DeadlineBody body(BodyLimits{std::chrono::seconds(60), std::chrono::seconds(3600)}, start);
  EXPECT_EQ(body.timeout_error(start + std::chrono::seconds(60)).code, "TR-5072");
  EXPECT_EQ(body.timeout_error(start + std::chrono::seconds(3600)).code, "TR-5073");
  EXPECT_EQ(common::display(body.timeout_error(start + std::chrono::seconds(3600))),
            "TR-5073: body exceeded the absolute transfer deadline; tearing down the tunnel");
}

}  // namespace
}  // namespace tarnvale::server
