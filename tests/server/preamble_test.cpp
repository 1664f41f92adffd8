// The CONNECT preamble: the head parser over bytes, the reader over real TCP sockets
// (chunking, size limit, deadline, early bytes), the target split, the credential check
// and the 407 refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include "src/server/fixed_replies.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

ScanResult scan(std::string_view bytes) { return scan_connect_preamble(core::as_bytes(bytes)); }

std::optional<std::string> auth_text(const ConnectRequest& request) {
  if (!request.proxy_authorization) return std::nullopt;
  return std::string(request.proxy_authorization->text());
}

TEST(ScanConnectPreamble, RefusesBadHeadsWithTheirDetail) {
  const std::pair<std::string, std::string> cases[] = {
      {"CONNECT a:443 HTTP/1.1\rX\r\n\r\n", "CONNECT preamble not strictly CRLF-framed"},
      {"CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: Basic a\nb\r\n\r\n",
       "CONNECT preamble not strictly CRLF-framed"},
      {"\nCONNECT a:443 HTTP/1.1\r\n\r\n", "CONNECT preamble not strictly CRLF-framed"},
      {"CONNECT a:443 HTTP/1.1\r\n\r\r\n\r\n", "CONNECT preamble not strictly CRLF-framed"},
      // Framing is judged before the encoding.
      {"CONNECT a\xff:443\n\r\n\r\n", "CONNECT preamble not strictly CRLF-framed"},
      {"CONNECT a\xff:443 HTTP/1.1\r\n\r\n", "CONNECT preamble not valid UTF-8"},
      {"CONNECT a:443 HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n", "CONNECT preamble not valid UTF-8"},
      {"connect a:443 HTTP/1.1\r\n\r\n", "only CONNECT is supported"},
      {"GET http://a/ HTTP/1.1\r\n\r\n", "only CONNECT is supported"},
      {"CONNECTX a:443 HTTP/1.1\r\n\r\n", "only CONNECT is supported"},
      {"\r\n\r\n", "only CONNECT is supported"},
      {"\r\nCONNECT a:443 HTTP/1.1\r\n\r\n", "only CONNECT is supported"},
      {"CONNECT\r\n\r\n", "CONNECT missing target"},
      {"CONNECT \t \r\nHost: a\r\n\r\n", "CONNECT missing target"},
  };
  for (const auto& [head, detail] : cases) {
    SCOPED_TRACE(head);
    auto result = scan(head);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "TR-5071");
    EXPECT_EQ(result.error().detail, detail);
  }
}

TEST(ScanConnectPreamble, ReadsTargetAndLastProxyAuthorization) {
  struct Case {
    std::string head;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"CONNECT api.example:8443 HTTP/1.1\r\nHost: other:1\r\n\r\n", "api.example", 8443,
       std::nullopt},
      {"CONNECT a:443 HTTP/1.1\r\nPROXY-AUTHORIZATION:   Basic abc  \r\n\r\n", "a", 443,
       "Basic abc"},
      {"CONNECT a:443 HTTP/1.1\r\nproxy-authorization:Basic x:y\r\n\r\n", "a", 443, "Basic x:y"},
      {"CONNECT a:443 HTTP/1.1\r\n Proxy-Authorization\t: v\r\n\r\n", "a", 443, "v"},
      {"CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: first\r\nX: y\r\n"
       "Proxy-Authorization: second\r\n\r\n",
       "a", 443, "second"},
      // The last line wins even when its value is empty.
      {"CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: first\r\nProxy-Authorization:\r\n\r\n", "a",
       443, ""},
      // Neighbouring names, lines without a colon and the version are ignored.
      {"CONNECT a:443 junk words\r\nX-Proxy-Authorization: 1\r\nProxy-Authorization-X: 2\r\n"
       "no colon here\r\n\r\n",
       "a", 443, std::nullopt},
      // Words are separated by runs of any Unicode white space, also before the method.
      {"  CONNECT\xc2\xa0[::1]:8443\t\tHTTP/1.1\r\n\r\n", "::1", 8443, std::nullopt},
      // Trimming is Unicode-aware too (NO-BREAK SPACE, IDEOGRAPHIC SPACE).
      {"CONNECT a HTTP/1.1\r\nProxy-Authorization: \xc2\xa0v w\xe3\x80\x80\r\n\r\n", "a", 443,
       "v w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto result = scan(c.head);
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    ASSERT_TRUE(result->has_value());
    const ConnectRequest& request = **result;
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    EXPECT_EQ(auth_text(request), c.authorization);
    EXPECT_TRUE(request.early_bytes.empty());
  }
}

TEST(ScanConnectPreamble, TargetsThatNameNoTunnelAreMarkedAndKeepNoUserinfo) {
  struct Case {
    std::string head;
    std::string host;  // what the log may show
    std::uint16_t port;
    std::string_view refusal;
  };
  const Case cases[] = {
      // The proxy URL pasted as the target: the token before the "@" is kept nowhere.
      {"CONNECT tarnvale:0123abcd@api.example:8443 HTTP/1.1\r\n\r\n", "api.example", 8443,
       kTargetUserinfo},
      {"CONNECT http://tarnvale:0123abcd@127.0.0.1:1983 HTTP/1.1\r\n\r\n", "127.0.0.1", 1983,
       kTargetUserinfo},
      {"CONNECT a@b@[::1]:9 HTTP/1.1\r\n\r\n", "::1", 9, kTargetUserinfo},
      {"CONNECT user@ HTTP/1.1\r\n\r\n", "", 443, kTargetUserinfo},
      // NEXT LINE, LINE SEPARATOR, PARAGRAPH SEPARATOR, NO-BREAK SPACE cut a host short.
      {"CONNECT a\xc2\x85"
       "b.example:443 HTTP/1.1\r\n\r\n",
       "a", 443, kTargetUnicodeSpace},
      {"CONNECT a\xe2\x80\xa8"
       "b.example:443 HTTP/1.1\r\n\r\n",
       "a", 443, kTargetUnicodeSpace},
      {"CONNECT a.example:443\xe2\x80\xa9HTTP/1.1\r\n\r\n", "a.example", 443, kTargetUnicodeSpace},
      {"CONNECT a.example\xc2\xa0:443\r\n\r\n", "a.example", 443, kTargetUnicodeSpace},
      // ASCII white space after the target, or none, leaves it whole.
      {"CONNECT a.example:443 \xe2\x80\xa8HTTP/1.1\r\n\r\n", "a.example", 443, {}},
      {"CONNECT\ta.example:443\x0bHTTP/1.1\r\n\r\n", "a.example", 443, {}},
      {"CONNECT a.example:443\r\n\r\n", "a.example", 443, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto result = scan(c.head);
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->host, c.host);
    EXPECT_EQ((*result)->port, c.port);
    EXPECT_EQ((*result)->target_refusal, c.refusal);
  }
}

TEST(ScanConnectPreamble, EarlyBytesAreKeptAndNotExamined) {
  // Bare LF, invalid UTF-8 and a second blank line after the head all belong to the
  // client's next protocol.
  const std::string early("\x16\x03\x01\x00\n\xff\r\n\r\n\0tail", 14);
  auto result = scan("CONNECT a:443 HTTP/1.1\r\n\r\n" + early);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(core::as_text((*result)->early_bytes), early);
}

TEST(ScanConnectPreamble, SizeLimitAppliesOnlyWithoutTerminator) {
  const std::string filler = "CONNECT a:443 HTTP/1.1\r\nX: ";
  std::string at_limit = filler + std::string(kPreambleHeadLimit - filler.size(), 'x');
  auto waiting = scan(at_limit);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());  // exactly 8192 bytes: read on

  auto over = scan(at_limit + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().detail, "CONNECT preamble too large");

  // The largest buffer a reader holds, ending in the terminator, is a head.
  std::string largest =
      filler + std::string(kPreambleHeadLimit + kPreambleReadChunk - filler.size() - 4, 'x') +
      "\r\n\r\n";
  auto accepted = scan(largest);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  EXPECT_EQ((*accepted)->host, "a");
}

TEST(ParseConnectTarget, SplitsHostAndPort) {
  struct Case {
    const char* target;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example.com", "example.com", 443},
      {"example.com:8443", "example.com", 8443},
      {"example.com:+8443", "example.com", 8443},
      {"example.com:0008443", "example.com", 8443},
      {"example.com:00000000000000000000000080", "example.com", 80},
      {"example.com:65535", "example.com", 65535},
      {"example.com:0", "example.com", 0},
      {"example.com:65536", "example.com", 443},
      {"example.com:99999", "example.com", 443},
      {"example.com:99999999999999999999999", "example.com", 443},
      {"example.com:https", "example.com", 443},
      {"example.com:", "example.com", 443},
      {"example.com:+", "example.com", 443},
      {"example.com:++1", "example.com", 443},
      {"example.com:-1", "example.com", 443},
      {"example.com: 80", "example.com", 443},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
      {"[::1]:", "::1", 443},
      {"[::1]x:80", "::1", 443},
      {"[::1]:x", "::1", 443},
      {"[]:80", "", 80},
      {"::1", "::1", 443},
      {"[::1", "[::1", 443},  // no "]": two colons, all host
      {"[a:1", "[a", 1},      // no "]": one colon splits
      {"a]:80", "a]", 80},
      {":8443", "", 8443},
      {"a:b:c", "a:b:c", 443},
      {"", "", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto split = parse_connect_target(c.target);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
  }
}

TEST(ConnectHost, OnlyNamesAndIpLiteralsOpenATunnel) {
  struct Case {
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"api.example.com", true},
      {"API-1.Example_host.com", true},
      {"example.com.", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"127.1", true},  // a name to the guard and to the URL parser alike; resolved and filtered
      {"", false},
      {"127.0.0.1/", false},
      {"0.0.0.0/", false},
      {"attacker.example/.api.example.com", false},
      {"attacker.example?.api.example.com", false},
      {"attacker.example#.api.example.com", false},
      {"attacker.example\\.api.example.com", false},
      {"attacker.example@api.example.com", false},
      {std::string("attacker.example\0.api.example.com", 33), false},
      {"127.0.0.1.", false},
      {"127.0.0.1..", false},
      {"0.0.0.0.0.0.0.", false},
      {"1.2.3.4.example.com", false},
      {"10.0.0.1-a", false},
      {"1.2.3.4x", false},
      {"1.2.3.example.com", true},
      {"01.2.3.4.example.com", true},
      {"exa%6dple.com", false},
      {"b\xc3\xbc"
       "cher.example",
       false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_connect_host(c.host), c.accepted);
  }
}

TEST(ProxyCredential, ExpectedValueIsBasicOverPaddedStandardBase64) {
  EXPECT_EQ(expected_proxy_credential(core::as_bytes("abc")).text(), "Basic dGFybnZhbGU6YWJj");
  EXPECT_EQ(expected_proxy_credential(core::as_bytes("a")).text(), "Basic dGFybnZhbGU6YQ==");
  EXPECT_EQ(expected_proxy_credential(core::as_bytes("tok>?~")).text(),
            "Basic dGFybnZhbGU6dG9rPj9+");
}

TEST(ProxyCredential, ComparisonIsExact) {
  const core::SecretBytes expected = expected_proxy_credential(core::as_bytes("a"));
  ASSERT_EQ(expected.text(), "Basic dGFybnZhbGU6YQ==");
  const std::pair<std::string, bool> cases[] = {
      {"Basic dGFybnZhbGU6YQ==", true},
      {"basic dGFybnZhbGU6YQ==", false},  // scheme case
      {"BASIC dGFybnZhbGU6YQ==", false},
      {"Basic  dGFybnZhbGU6YQ==", false},  // two blanks
      {"Basic\tdGFybnZhbGU6YQ==", false},
      {"BasicdGFybnZhbGU6YQ==", false},
      {"Basic dGFybnZhbGU6YQ", false},  // padding dropped
      {"Basic dGFybnZhbGU6YQ=", false},
      {"Basic dGFybnZhbGU6YQ===", false},
      {"Basic dGFybnZhbGU6YR==", false},                     // same bytes decoded, other text
      {"Xasic dGFybnZhbGU6YQ==", false},                     // first byte differs
      {"Basic dGFybnZhbGU6YQ=-", false},                     // last byte differs
      {std::string("Basic dGFybnZhbGU6YQ==\0", 23), false},  // zero padding is no match
      {std::string("Basic dGFybnZhbGU6YQ=\0", 22), false},
      {"Basic dGFybnZhbGU6", false},
      {"", false},
  };
  for (const auto& [presented, match] : cases) {
    SCOPED_TRACE(presented);
    std::optional<core::SecretBytes> value(core::SecretBytes(core::as_bytes(presented)));
    EXPECT_EQ(check_proxy_authorization(value, expected), match);
  }
  EXPECT_FALSE(check_proxy_authorization(std::nullopt, expected));

  // The alphabet counts: the URL-safe form of the same bytes does not match.
  const core::SecretBytes plus = expected_proxy_credential(core::as_bytes("tok>?~"));
  std::optional<core::SecretBytes> url_safe(
      core::SecretBytes(core::as_bytes("Basic dGFybnZhbGU6dG9rPj9-")));
  EXPECT_FALSE(check_proxy_authorization(url_safe, plus));
}

TEST(ProxyCredential, ParsedHeadChecksAgainstExpected) {
  auto result =
      scan("CONNECT a:443 HTTP/1.1\r\nproxy-authorization:  Basic dGFybnZhbGU6YWJj \r\n\r\n");
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE(check_proxy_authorization((*result)->proxy_authorization,
                                        expected_proxy_credential(core::as_bytes("abc"))));
  EXPECT_FALSE(check_proxy_authorization((*result)->proxy_authorization,
                                         expected_proxy_credential(core::as_bytes("abd"))));
}

// A connected pair of loopback TCP sockets: the proxy's side and the client's.
class PreambleSocketTest : public ::testing::Test {
 protected:
  PreambleSocketTest() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(proxy_side);
    client.set_option(tcp::no_delay(true));  // one-byte writes leave at once
  }

  std::expected<ConnectRequest, common::ProxyError> read(
      std::chrono::steady_clock::duration limit = kPreambleReadTimeout) {
    auto future = asio::co_spawn(io, read_connect_preamble(proxy_side, limit), asio::use_future);
    io.run();
    io.restart();
    return future.get();
  }

  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }

  // Sends `bytes` one at a time with `gap` between them, from a coroutine on `io`.
  void send_slowly(std::string bytes, std::chrono::milliseconds gap) {
    asio::co_spawn(
        io,
        [this, bytes = std::move(bytes), gap]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          for (char c : bytes) {
            auto [ec, n] = co_await asio::async_write(client, asio::buffer(&c, 1),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            timer.expires_after(gap);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        },
        asio::detached);
  }

  asio::io_context io;
  tcp::socket proxy_side{io};
  tcp::socket client{io};
};

TEST_F(PreambleSocketTest, HeadOneByteAtATimeWithEarlyBytes) {
  const std::string head =
      "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: Basic x\r\n\r\n";
  const std::string early("\x16\x03\x01\x02\x00\r\n", 7);
  send_slowly(head + early, 1ms);
  auto result = read();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->host, "api.example");
  EXPECT_EQ(auth_text(*result), "Basic x");
  // The early bytes that came in the same read as the end of the head are handed on;
  // the rest are still in the socket for the next reader, so together nothing is lost.
  std::string rest(early.size() - result->early_bytes.size(), '\0');
  asio::read(proxy_side, asio::buffer(rest));
  EXPECT_EQ(std::string(core::as_text(result->early_bytes)) + rest, early);
}

TEST_F(PreambleSocketTest, EarlyBytesInTheSamePacketAreReturnedIntact) {
  std::string early;
  for (int i = 0; i < 300; ++i) early += static_cast<char>(i);
  send("CONNECT a:443 HTTP/1.1\r\n\r\n" + early);
  auto result = read();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(core::as_text(result->early_bytes), early);
}

TEST_F(PreambleSocketTest, TerminatorInTheReadThatCrossesTheLimit) {
  // Reads are 512 bytes each: after 16 reads 8192 bytes are held without a terminator,
  // and the 17th read brings it, ending exactly at 8704 bytes.
  const std::string start = "CONNECT a:443 HTTP/1.1\r\nX: ";
  const std::size_t largest = kPreambleHeadLimit + kPreambleReadChunk;
  send(start + std::string(largest - start.size() - 4, 'x') + "\r\n\r\n");
  auto result = read();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->host, "a");
}

TEST_F(PreambleSocketTest, OversizedHeadIsRefused) {
  // 8192 bytes without a terminator, then more data whose terminator ends one byte past
  // the largest buffer a head may fill.
  const std::string start = "CONNECT a:443 HTTP/1.1\r\nX: ";
  const std::size_t total = kPreambleHeadLimit + kPreambleReadChunk + 1;
  send(start + std::string(total - start.size() - 4, 'x') + "\r\n\r\n");
  auto result = read();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "TR-5071");
  EXPECT_EQ(result.error().detail, "CONNECT preamble too large");
}

TEST_F(PreambleSocketTest, DeadlineCoversTheWholeHead) {
  // Every byte arrives well within the limit, but the head as a whole does not.
  send_slowly("CONNECT a:443 HTTP/1.1\r\nX: slow\r\n\r\n", 20ms);
  auto result = read(150ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "TR-5071");
  EXPECT_EQ(result.error().detail, "CONNECT read timed out");
}

TEST_F(PreambleSocketTest, ClientClosingIsReportedWhateverWasBuffered) {
  send("CONNECT a:443 HTTP/1.1\r\n");
  client.shutdown(tcp::socket::shutdown_send);
  auto result = read();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail, "client closed before CONNECT");
}

TEST_F(PreambleSocketTest, ResetIsAReadError) {
  client.set_option(tcp::socket::linger(true, 0));
  client.close();  // sends RST
  auto result = read();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().detail.starts_with("read CONNECT: ")) << result.error().detail;
}

TEST_F(PreambleSocketTest, Reply407WritesTheFixedBytesAndTheLogLine) {
  ::testing::internal::CaptureStderr();
  asio::co_spawn(io, reply_407(proxy_side), asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "proxy: 407 \xe2\x80\x94 CONNECT rejected, bad or missing Proxy-Authorization\n");
  proxy_side.close();
  std::string received;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(received, kReply407);
  EXPECT_EQ(received.size(), 109u);
}

}  // namespace
}  // namespace tarnvale::server
