// The intercepted tunnel end to end, in-process: a real TLS agent through serve_tunnel to
// a local HTTPS upstream that echoes what it received, the proxy trusting the upstream's
// CA through SSL_CERT_FILE.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "libs/core/text.hpp"
#include "tests/server/tunnel_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

using common::ProxyError;

int count_fields(const http::response<http::string_body>& response, http::field name) {
  int count = 0;
  for (auto [it, end] = response.equal_range(name); it != end; ++it) ++count;
  return count;
}

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class TunnelTest : public UpstreamTrustSuite {
 protected:
  static TestCa::LeafParams localhost() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }
  static std::string at(const EchoUpstream& upstream, std::string host = "localhost") {
    return host + ":" + std::to_string(upstream.port());
  }

  // exchange: one request on a fresh tunnel to `target`; the response, or nullopt.
  std::optional<http::response<http::string_body>> exchange(TunnelHarness& proxy,
                                                            const std::string& target,
                                                            const std::string& request) {
    Agent agent(proxy.port(), target, proxy_ca_);
    if (agent.handshake() != "ok") return std::nullopt;
    agent.send(request);
    return agent.read_response();
  }

  TestCa proxy_ca_{"tarnvale test proxy CA"};
};

// Connections are packed onto one worker while it is cool; two large downloads started
// together there are relayed by two workers, the second moved with both its connections
// to the idle one. Both arrive whole, and the moved agent's connection serves its next
// request back on its own worker.
TEST_F(TunnelTest, TwoLargeDownloadsAtOnceAreRelayedByTwoWorkers) {
  std::string body(4u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  EchoUpstream upstream(*upstream_ca_, localhost(), [&body](const Received& request) {
    if (request.target != "/large") return echo_reply(request);
    // The last bytes trickle, so that both relays are under way at once.
    const auto head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const auto held = body.size() - 6;
    return Reply{head + body.substr(0, held), Reply::After::kKeepAlive, body.substr(held), 150ms};
  });
  TunnelHarness::Options options;
  options.workers = 2;
  TunnelHarness proxy(proxy_ca_, options);
  const auto host = at(upstream);
  Agent first(proxy.port(), host, proxy_ca_), second(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(first.handshake(), "ok");
  ASSERT_EQ(second.handshake(), "ok");

  std::optional<http::response<http::string_body>> downloads[2];
  std::vector<std::thread> downloading;
  Agent* agents[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    downloading.emplace_back([&, i] {
      agents[i]->send(get_request("/large", host));
      downloads[i] = agents[i]->read_response();
    });
  }
  bool apart = false;
  for (int i = 0; i < 200 && !apart; ++i) {
    apart = proxy.workers()->bulk_relays(0) == 1 && proxy.workers()->bulk_relays(1) == 1;
    if (!apart) std::this_thread::sleep_for(10ms);
  }
  for (auto& thread : downloading) thread.join();
  EXPECT_TRUE(apart);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(downloads[i]) << i;
    EXPECT_EQ(downloads[i]->result_int(), 200u) << i;
    EXPECT_TRUE(downloads[i]->body() == body) << i;
    agents[i]->send(get_request("/after", host));
    auto after = agents[i]->read_response();
    ASSERT_TRUE(after) << i;
    EXPECT_EQ(after->result_int(), 200u) << i;
  }
  EXPECT_EQ(proxy.workers()->bulk_relays(0) + proxy.workers()->bulk_relays(1), 0);
}

TEST_F(TunnelTest, HopByHopHeadersNeverCrossEitherWay) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    auto body = echo_reply(request).bytes;
    return Reply{raw_response("200 OK", "fine",
                              "Set-Cookie: session=1\r\nSet-Cookie: tracking=2\r\n"
                              "Trailer: X-Checksum\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
                              "Keep-Alive: timeout=5\r\nX-Upstream: yes\r\n")};
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  auto response = exchange(
      proxy, host,
      get_request("/hygiene", host,
                  "Connection: X-Custom, keep-alive\r\nX-Custom: hop\r\nKeep-Alive: timeout=5\r\n"
                  "Proxy-Authorization: Basic dGFybnZhbGU6c2VjcmV0\r\nTrailer: X-Checksum\r\n"
                  "X-Kept: yes\r\n"));
  ASSERT_TRUE(response);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  for (auto name : {"X-Custom", "Connection", "Keep-Alive", "Proxy-Authorization"}) {
    EXPECT_FALSE(sent.header(name)) << name;
  }
  EXPECT_EQ(sent.header("Trailer"), "X-Checksum");
  EXPECT_EQ(sent.header("X-Kept"), "yes");
  EXPECT_EQ(sent.header("Host"), host);  // the agent's Host, as verified
  EXPECT_EQ(sent.target, "/hygiene");

  EXPECT_EQ(response->result_int(), 200);
  EXPECT_EQ(count_fields(*response, http::field::set_cookie), 0);
  EXPECT_EQ((*response)[http::field::trailer], "X-Checksum");
  EXPECT_EQ((*response)["X-Upstream"], "yes");
  EXPECT_EQ(response->count("X-Hop"), 0u);
  EXPECT_EQ(response->count(http::field::keep_alive), 0u);
  EXPECT_EQ(response->body(), "fine");
}

TEST_F(TunnelTest, UrlsReachInjectionAndUpstreamForNamesAndIpv6Literals) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  struct Call {
    std::string target_host;
    std::string match_url;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  TunnelHarness::Options options;
  options.inject = [&](http::request_header<>& head, core::SecretText*, inject::InjectPlaces,
                       std::string_view target_host, std::string_view match_url,
                       const inject::UsePolicy*)
      -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
    {
      std::lock_guard lock(mutex);
      calls.push_back({std::string(target_host), std::string(match_url)});
    }
    head.set(http::field::authorization, "Bearer injected");
    co_return inject::Injected{};
  };
  TunnelHarness proxy(proxy_ca_, options);

  for (std::string host : {"localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    calls.clear();
    auto authority = at(upstream, host);
    Agent agent(proxy.port(), authority, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    // Same name in other letter case and with another port: the check passes.
    std::string upper = host == "localhost" ? "LocalHost:1" : "[::1]:1";
    agent.send(get_request("/v1/items?limit=5&q=a%20b", authority) + get_request("/second", upper));
    auto first = agent.read_response();
    auto second = agent.read_response();
    ASSERT_TRUE(first && second) << agent.error;
    EXPECT_EQ(first->result_int(), 200);
    EXPECT_EQ(second->result_int(), 200);
    EXPECT_NE(first->body().find("GET /v1/items?limit=5&q=a%20b\n"), std::string::npos);
    EXPECT_NE(first->body().find("Authorization: Bearer injected\n"), std::string::npos);
    EXPECT_NE(second->body().find("Host: " + upper + "\n"), std::string::npos);
    std::string bare = host == "localhost" ? "localhost" : "::1";
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target_host, bare);
    EXPECT_EQ(calls[0].match_url, "https://" + authority + "/v1/items");
    EXPECT_EQ(calls[1].match_url, "https://" + authority + "/second");
  }
}

TEST_F(TunnelTest, UpstreamConnectionsArePooledAcrossTunnelsOnlyAfterWholeResponses) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/cut") {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
                   Reply::After::kClose};
    }
    if (request.method == "HEAD") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"};
    if (request.target == "/close") {
      return Reply{raw_response("200 OK", "bye", "Connection: close\r\n"), Reply::After::kClose};
    }
    if (request.target == "/beyond") {  // bytes after a long body, in its last record
      return Reply{raw_response("200 OK", std::string(300 * 1024, 'b')) + "HTTP/1.1 200 OK\r\n",
                   Reply::After::kKeepAlive};
    }
    return echo_reply(request);
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  ASSERT_TRUE(exchange(proxy, host, get_request("/one", host)));
  ASSERT_TRUE(wait_until([&] { return proxy.upstream().idle_connections() == 1; }));
  {  // HEAD, from another tunnel: a head without a body, read whole.
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send("HEAD /two HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    auto response = agent.read_response(true);
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ((*response)[http::field::content_length], "42");
  }
  ASSERT_TRUE(wait_until([&] { return proxy.upstream().idle_connections() == 1; }));
  ASSERT_TRUE(exchange(proxy, host, get_request("/three", host)));
  EXPECT_EQ(upstream.accepted(), 1);

  // A response cut short, one that ends its connection, or one followed by bytes nobody
  // asked for, leaves nothing in the pool.
  for (std::string path : {"/cut", "/close", "/beyond"}) {
    SCOPED_TRACE(path);
    int before = upstream.accepted();
    exchange(proxy, host, get_request(path, host));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proxy.upstream().idle_connections(), 0u);
    ASSERT_TRUE(exchange(proxy, host, get_request("/after", host)));
    EXPECT_EQ(upstream.accepted(), before + 1);
    ASSERT_TRUE(wait_until([&] { return proxy.upstream().idle_connections() == 1; }));
  }
}

TEST_F(TunnelTest, WebSocketHandshakesTakeAConnectionOfTheirOwnAndARefusalEndsTheTunnel) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/socket") return Reply{raw_response("403 Forbidden", "no")};
    return echo_reply(request);
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  ASSERT_TRUE(exchange(proxy, host, get_request("/plain", host)));
  ASSERT_TRUE(wait_until([&] { return proxy.upstream().idle_connections() == 1; }));

  // An Upgrade to another protocol is an ordinary request: hop-by-hop, served pooled.
  ASSERT_TRUE(
      exchange(proxy, host, get_request("/h2c", host, "Upgrade: h2c\r\nConnection: Upgrade\r\n")));
  EXPECT_EQ(upstream.accepted(), 1);

  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  agent.send(get_request("/socket", host,
                         "Upgrade: websocket\r\nConnection: Upgrade, X-Hop\r\nX-Hop: 1\r\n"
                         "Keep-Alive: timeout=5\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n"));
  auto response = agent.read_response();
  ASSERT_TRUE(response) << agent.error;
  EXPECT_EQ(response->result_int(), 403);
  EXPECT_EQ(response->body(), "no");
  EXPECT_EQ((*response)[http::field::connection], "close");
  EXPECT_TRUE(agent.closed());
  // A connection of its own, never pooled: the pooled one is still there, alone.
  EXPECT_EQ(upstream.accepted(), 2);
  EXPECT_EQ(proxy.upstream().idle_connections(), 1u);

  auto received = upstream.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].header("Upgrade"), std::nullopt);
  EXPECT_EQ(received[1].header("Connection"), std::nullopt);
  const auto& handshake = received[2];
  EXPECT_EQ(handshake.header("Upgrade"), "websocket");
  EXPECT_EQ(handshake.header("Connection"), "upgrade");
  EXPECT_EQ(handshake.header("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(handshake.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(handshake.header("X-Hop"), std::nullopt);
  EXPECT_EQ(handshake.header("Keep-Alive"), std::nullopt);
}

TEST_F(TunnelTest, AWebSocketHandshakeThatFailsEndsTheTunnelAfterTheProxysAnswer) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n";
    if (request.target == "/h2c") head += "Upgrade: h2c\r\n";
    if (request.target == "/twice") head += "Upgrade: websocket\r\nUpgrade: websocket\r\n";
    return Reply{head + "\r\n", Reply::After::kStall};
  });
  TunnelHarness proxy(proxy_ca_, {});
  const std::pair<std::string, std::string> cases[] = {
      {"/no-upgrade", at(upstream)},
      {"/h2c", at(upstream)},
      {"/twice", at(upstream)},
      {"/unreachable", "localhost:" + std::to_string(closed_port())},
  };
  for (const auto& [target, host] : cases) {
    SCOPED_TRACE(target);
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send(get_request(target, host,
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n"));
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 502);
    EXPECT_EQ((*response)[http::field::connection], "close");
    EXPECT_TRUE(agent.closed());
  }
  EXPECT_TRUE(wait_until([&] { return upstream.open_connections() == 0; }));
}

TEST_F(TunnelTest, TrustDirectoriesAreHashedDirectoriesSearchedOnDemand) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TempDir trust;
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(upstream_ca_->certificate()));
  write_file(trust / name, upstream_ca_->certificate_pem());
  write_file(trust / "upstream-ca.pem", "not a certificate");
  setenv("SSL_CERT_FILE", (trust / "absent.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (trust.path().string() + ":" + (trust / "absent").string()).c_str(), 1);
  TunnelHarness proxy(proxy_ca_, {});
  setenv("SSL_CERT_FILE", (*dir_ / "upstream-ca.pem").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  auto response = exchange(proxy, at(upstream), get_request("/", at(upstream)));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
}

TEST_F(TunnelTest, PooledConnectionsCloseAfterTheIdleLimit) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.upstream.pool_idle = 1s;
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  ASSERT_TRUE(exchange(proxy, host, get_request("/", host)));
  ASSERT_TRUE(wait_until([&] { return proxy.upstream().idle_connections() == 1; }));
  EXPECT_TRUE(wait_until([&] { return proxy.upstream().idle_connections() == 0; }));
  ASSERT_TRUE(exchange(proxy, host, get_request("/", host)));
  EXPECT_EQ(upstream.accepted(), 2);
}

TEST_F(TunnelTest, HostMismatchIsRefusedBeforeInjectionAndUpstream) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  std::atomic<int> injections{0};
  TunnelHarness::Options options;
  options.inject = [&](http::request_header<>&, core::SecretText*, inject::InjectPlaces,
                       std::string_view, std::string_view, const inject::UsePolicy*)
      -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
    ++injections;
    co_return inject::Injected{};
  };
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  const auto port = std::to_string(upstream.port());
  // A Host with user information (the proxy URL pasted as the destination) is logged
  // without it.
  const std::pair<std::string, std::string> cases[] = {
      {"evil.example:" + port, "evil.example"},
      {"tarnvale:0123abcd@" + host, "(userinfo)@localhost"},
      {"tarnvale:0123abcd@localhost", "(userinfo)@localhost"},
  };
  for (const auto& [sent, logged] : cases) {
    SCOPED_TRACE(sent);
    ::testing::internal::CaptureStderr();
    auto response = exchange(proxy, host, get_request("/", sent));
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 502);
    EXPECT_EQ(response->body(), "TR-5070: request Host does not match CONNECT target\n");
    EXPECT_EQ((*response)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(log,
              "TR-5070: request Host " + logged + " does not match CONNECT target " + host + "\n");
  }
  EXPECT_EQ(injections.load(), 0);
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(TunnelTest, InjectionFailureAnswersTheSanitizedError) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.inject =
      [](http::request_header<>&, core::SecretText*, inject::InjectPlaces, std::string_view,
         std::string_view,
         const inject::UsePolicy*) -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
    co_return std::unexpected(ProxyError{common::codes::kSearchShape, "no entry titled \"a\nb\""});
  };
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  ::testing::internal::CaptureStderr();
  auto response = exchange(proxy, host, get_request("/api/x?token=1", host));
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502);
  EXPECT_EQ(response->body(), "TR-5031: no entry titled \"a\\x0ab\"\n");
  EXPECT_EQ((*response)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(log, "TR-5031: no entry titled \"a\\x0ab\": injection failed for https://" + host +
                     "/api/x\n");
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(TunnelTest, UpstreamFailuresAnswer502WithTheClientErrorLogged) {
  using Leaf = TestCa::LeafParams;
  const std::vector<std::string> dns = {"localhost"};
  const std::vector<std::string> ips = {"127.0.0.1"};
  TestCa stranger("not trusted CA");
  TestCa rsa1024_intermediate("RSA-1024 intermediate", *upstream_ca_, {.rsa_bits = 1024});
  TestCa sha1_intermediate("SHA-1 intermediate", *upstream_ca_, {.digest = "SHA1"});
  EchoUpstream expired(*upstream_ca_, {dns, ips, -48h, -24h});
  EchoUpstream not_yet_valid(*upstream_ca_, {dns, ips, 24h, 48h});
  EchoUpstream self_signed(*upstream_ca_, Leaf{.dns = dns, .ips = ips, .self_signed = true});
  EchoUpstream wrong_name(*upstream_ca_, {{"other.example"}, {}});
  EchoUpstream unknown_ca(stranger, localhost());
  EchoUpstream client_auth_only(*upstream_ca_,
                                Leaf{.dns = dns, .ips = ips, .extended_key_usage = "clientAuth"});
  EchoUpstream sha1_leaf(*upstream_ca_, Leaf{.dns = dns, .ips = ips, .digest = "SHA1"});
  EchoUpstream rsa1024_leaf(*upstream_ca_, Leaf{.dns = dns, .ips = ips, .rsa_bits = 1024});
  EchoUpstream under_rsa1024(rsa1024_intermediate, localhost());
  EchoUpstream under_sha1(sha1_intermediate, localhost());
  std::uint16_t refused = closed_port();
  struct Case {
    std::string name;
    std::string target;
    std::string log_tail;
  };
  auto verify_failed = [](std::string_view host, std::string_view reason) {
    return core::concat("TLS handshake with ", host, ": certificate verify failed (", reason, ')');
  };
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1:" + std::to_string(refused),
       core::concat("connect 127.0.0.1:", refused, ": Connection refused")},
      {"expired", at(expired, "127.0.0.1"), verify_failed("127.0.0.1", "certificate has expired")},
      {"not yet valid", at(not_yet_valid),
       verify_failed("localhost", "certificate is not yet valid")},
      {"self-signed", at(self_signed), verify_failed("localhost", "self-signed certificate")},
      {"wrong name", at(wrong_name), verify_failed("localhost", "hostname mismatch")},
      {"unknown CA", at(unknown_ca),
       verify_failed("localhost", "unable to get local issuer certificate")},
      {"clientAuth only", at(client_auth_only),
       verify_failed("localhost", "unsuitable certificate purpose")},
      {"leaf signed with SHA-1", at(sha1_leaf),
       verify_failed("localhost", "CA signature digest algorithm too weak")},
      {"RSA-1024 leaf key", at(rsa1024_leaf),
       verify_failed("localhost", "EE certificate key too weak")},
      {"RSA-1024 intermediate", at(under_rsa1024),
       verify_failed("localhost", "CA certificate key too weak")},
      {"intermediate signed with SHA-1", at(under_sha1),
       verify_failed("localhost", "CA signature digest algorithm too weak")},
  };
  TunnelHarness proxy(proxy_ca_, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto response = exchange(proxy, c.target, get_request("/p?q", c.target));
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 502);
    EXPECT_EQ(response->body(), "TR-5070: upstream connection failed\n");
    EXPECT_EQ(log, "TR-5070: upstream https://" + c.target + "/p: " + c.log_tail + "\n");
  }
}

TEST_F(TunnelTest, NameResolvingOnlyToBlockedAddressesFailsEveryRequest) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.allow_private = false;
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  ::testing::internal::CaptureStderr();
  agent.send(get_request("/a", host) + get_request("/b", host));
  auto first = agent.read_response();
  auto second = agent.read_response();
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 502);
  EXPECT_EQ(second->result_int(), 502);
  std::string line = "TR-5070: upstream https://" + host +
                     "/a: TR-5070: localhost resolves only to blocked "
                     "(private/link-local/IMDS) addresses\n";
  EXPECT_EQ(log.substr(0, line.size()), line);
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(TunnelTest, NoResponseHeadWithinTheLimitAnswers504) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received&) {
    return Reply{"", Reply::After::kStall};
  });
  TunnelHarness::Options options;
  options.durations.forward.response_head = 300ms;
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  ::testing::internal::CaptureStderr();
  auto response = exchange(proxy, host, get_request("/slow?x", host));
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 504);
  EXPECT_EQ(response->body(), "TR-5070: upstream timed out\n");
  EXPECT_EQ(log, "TR-5070: upstream https://" + host + "/slow: response header timeout\n");
  EXPECT_EQ(proxy.upstream().idle_connections(), 0u);
}

TEST_F(TunnelTest, AnAgentThatLeavesWhileItsResponseIsAwaitedEndsTheWaitAndTheUpstreamConnection) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received&) {
    return Reply{"", Reply::After::kStall};
  });
  const std::pair<Agent::Hangup, std::string> cases[] = {
      {Agent::Hangup::kFin, "FIN"},
      {Agent::Hangup::kCloseNotify, "close_notify"},
      {Agent::Hangup::kReset, "reset"},
  };
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto log = audit::AuditLog::open_file(dir / "audit.log");
    ASSERT_TRUE(log);
    TunnelHarness::Options options;
    options.audit = std::move(*log);
    options.durations.forward.response_head = 0s;  // no limit: only the agent ends the wait
    TunnelHarness proxy(proxy_ca_, options);
    auto host = at(upstream);
    const auto requests = upstream.requests().size();
    ::testing::internal::CaptureStderr();
    {
      Agent agent(proxy.port(), host, proxy_ca_);
      ASSERT_EQ(agent.handshake(), "ok");
      agent.send(get_request("/slow?x", host));
      ASSERT_TRUE(wait_until([&] { return upstream.requests().size() == requests + 1; }));
      agent.hang_up(how);
      EXPECT_EQ(proxy.outcome(0), "ok");
    }
    auto stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(wait_until([&] { return upstream.open_connections() == 0; }));
    EXPECT_EQ(proxy.upstream().idle_connections(), 0u);
    EXPECT_EQ(stderr_text, "TR-5071: agent closed its connection while the response of https://" +
                               host + "/slow was awaited; the upstream connection is closed\n");
    options.audit->flush();
    std::istringstream lines(read_file(dir / "audit.log"));
    std::string request_line, tunnel_line;
    std::getline(lines, request_line);
    std::getline(lines, tunnel_line);
    auto request = nlohmann::json::parse(request_line);
    EXPECT_EQ(request["decision"], "failed");
    EXPECT_EQ(request["code"], "TR-5071");
    EXPECT_EQ(request["status"], 0);
    EXPECT_EQ(nlohmann::json::parse(tunnel_line)["reason"], "closed");
  }
}

TEST_F(TunnelTest, ARequestPipelinedWhileAResponseIsAwaitedIsServedNext) {
  // The first response arrives byte by byte, so the second request has long been read
  // off the agent's connection while the first head was awaited.
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/first") {
      return Reply{"", Reply::After::kKeepAlive, raw_response("200 OK", "first"), 2ms};
    }
    return Reply{raw_response("200 OK", "second")};
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  agent.send(get_request("/first", host) + get_request("/second", host));
  auto first = agent.read_response();
  ASSERT_TRUE(first) << agent.error;
  EXPECT_EQ(first->body(), "first");
  auto second = agent.read_response();
  ASSERT_TRUE(second) << agent.error;
  EXPECT_EQ(second->body(), "second");
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(TunnelTest, StalledOrEndlessResponseBodiesTearTheTunnelDown) {
  struct Case {
    std::string name;
    Reply reply;
    server::BodyLimits limits;
    std::string outcome;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::vector<Case> cases = {
      {"stall",
       Reply{head + "0123456789", Reply::After::kStall},
       {300ms, 1h},
       "TR-5071: serve tunnel: TR-5072: body made no progress within the idle timeout; tearing "
       "down the tunnel"},
      // A byte every 100 ms never trips the idle limit; the absolute one ends it.
      {"trickle",
       Reply{head, Reply::After::kKeepAlive, std::string(100, 'x'), 100ms},
       {1s, 1500ms},
       "TR-5071: serve tunnel: TR-5073: body exceeded the absolute transfer deadline; tearing "
       "down the tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoUpstream upstream(*upstream_ca_, localhost(), [&](const Received&) { return c.reply; });
    TunnelHarness::Options options;
    options.durations.forward.body = c.limits;
    TunnelHarness proxy(proxy_ca_, options);
    auto host = at(upstream);
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send(get_request("/download", host));
    auto received = agent.read_all();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_LT(received.size() - received.find("\r\n\r\n") - 4, 100u);
    EXPECT_EQ(proxy.outcome(0), c.outcome);
    EXPECT_EQ(proxy.upstream().idle_connections(), 0u);
  }
}

TEST_F(TunnelTest, StalledRequestBodyFailsTheExchangeAndClosesTheTunnel) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.durations.forward.body = {300ms, 1h};
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  ::testing::internal::CaptureStderr();
  agent.send("POST /upload HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Length: 100\r\n\r\n0123456789");
  // The agent's own connection timed out, so the tunnel ends without an answer.
  EXPECT_FALSE(agent.read_response());
  EXPECT_EQ(proxy.outcome(0), "ok");
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "TR-5070: upstream https://" + host +
                     "/upload: TR-5072: body made no progress within the idle timeout; tearing "
                     "down the tunnel\n");
  EXPECT_EQ(proxy.upstream().idle_connections(), 0u);
  auto sent = upstream.requests();
  EXPECT_TRUE(sent.empty());  // the upstream never saw a whole request
}

TEST_F(TunnelTest, BodiesStreamBothWaysWithTheirFraming) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/chunked") {
      return Reply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
    }
    return Reply{raw_response("200 OK", request.body)};
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  agent.send("POST /length HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  auto by_length = agent.read_response();
  ASSERT_TRUE(by_length) << agent.error;
  EXPECT_EQ(by_length->body() == big, true);
  agent.send("POST /chunks HTTP/1.1\r\nHost: " + host +
             "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  auto interim = agent.read_response();
  ASSERT_TRUE(interim) << agent.error;
  EXPECT_EQ(interim->result_int(), 100);
  auto by_chunks = agent.read_response();
  ASSERT_TRUE(by_chunks) << agent.error;
  EXPECT_EQ(by_chunks->body(), "abcdefg");
  // The expectation may sit on any line of the list.
  agent.send("POST /split HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Length: 2\r\nExpect: x-other\r\nExpect: 100-continue\r\n\r\nhi");
  interim = agent.read_response();
  ASSERT_TRUE(interim) << agent.error;
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_EQ(agent.read_response()->body(), "hi");
  agent.send(get_request("/chunked", host));
  auto chunked = agent.read_response();
  ASSERT_TRUE(chunked) << agent.error;
  EXPECT_TRUE(chunked->chunked());
  EXPECT_EQ(chunked->body(), "hello world");
  auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(upstream.accepted(), 1);
}

TEST_F(TunnelTest, AmbiguousRequestFramingIsRefusedAndNothingIsForwarded) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  const std::vector<std::string> framings = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 5\r\n",
      "Content-Length: 5, 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
  };
  for (std::size_t i = 0; i < framings.size(); ++i) {
    SCOPED_TRACE(framings[i]);
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send("POST / HTTP/1.1\r\nHost: " + host + "\r\n" + framings[i] +
               "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 400);
    EXPECT_TRUE(agent.closed());
    auto outcome = proxy.outcome(i);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("TR-5071: serve tunnel: ")) << *outcome;
  }
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(TunnelTest, HeadsTheTunnelWillNotServeAreRefusedAndNothingIsForwarded) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  const std::string hidden =
      "GET /hidden HTTP/1.1\r\nHost: attacker.example\r\n"
      "Authorization: Bearer tarnvale://Svc/key\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"value of 65,534 bytes",
       get_request("/", host, "X-Big: " + std::string(65534, 'b') + "\r\n"), 431},
      {"value of 128 KiB",
       get_request("/", host, "X-Big: " + std::string(128 * 1024, 'b') + "\r\n"), 431},
      {"name of 64 KiB", get_request("/", host, std::string(65536, 'n') + ": 1\r\n"), 431},
      {"two Host lines", get_request("/", host, "Host: attacker.example\r\n"), 400},
      {"target not UTF-8", get_request("/caf\xe9", host), 400},
      {"Connection names Content-Length",
       "POST /a HTTP/1.1\r\nHost: " + host + "\r\nConnection: content-length\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       400},
      {"Connection names Transfer-Encoding",
       "POST /a HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" +
           core::concat("0\r\n\r\n", hidden),
       400},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send(cases[i].request);
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), cases[i].status);
    EXPECT_TRUE(agent.closed());
    auto outcome = proxy.outcome(i);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("TR-5071: serve tunnel: ")) << *outcome;
  }
  EXPECT_EQ(upstream.accepted(), 0);

  // The largest value the field store holds still goes through.
  auto response =
      exchange(proxy, host, get_request("/", host, "X-Big: " + std::string(65533, 'b') + "\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Big")->size(), 65533u);
}

TEST_F(TunnelTest, UpstreamHeadsThatCannotBeRelayedAnswer502AndAreNeverPooled) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/big-value") {
      return Reply{raw_response("200 OK", "x", "X-Big: " + std::string(65536, 'v') + "\r\n")};
    }
    if (request.target == "/big-name") {
      return Reply{raw_response("200 OK", "x", std::string(65536, 'n') + ": 1\r\n")};
    }
    if (request.target == "/connection-length") {
      return Reply{
          "HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 4\r\n\r\nbody"};
    }
    return echo_reply(request);
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  const std::vector<std::string> paths = {"/big-value", "/big-name", "/connection-length"};
  ::testing::internal::CaptureStderr();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    agent.send(get_request(path, host));
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 502);
    EXPECT_EQ(response->body(), "TR-5070: upstream connection failed\n");
  }
  auto log = ::testing::internal::GetCapturedStderr();
  for (const auto& path : paths) {
    EXPECT_NE(log.find("TR-5070: upstream https://" + host + path + ": "), std::string::npos)
        << log;
  }
  EXPECT_EQ(proxy.upstream().idle_connections(), 0u);
  EXPECT_EQ(upstream.accepted(), 3);
  // The tunnel itself is unharmed.
  agent.send(get_request("/after", host));
  auto after = agent.read_response();
  ASSERT_TRUE(after) << agent.error;
  EXPECT_EQ(after->result_int(), 200);
}

TEST_F(TunnelTest, ForwardUrlNamingAnotherHostThanTheTunnelIsRefused) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness proxy(proxy_ca_, {});
  // This harness opens any CONNECT target; the forwarding step must still refuse to follow
  // a forward URL whose host the delimiter has changed ("https://localhost/:PORT/x").
  auto target = "localhost/:" + std::to_string(upstream.port());
  ::testing::internal::CaptureStderr();
  auto response = exchange(proxy, target, get_request("/x", target));
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502);
  EXPECT_EQ(response->body(), "TR-5070: forward URL does not match CONNECT target\n");
  EXPECT_EQ(log, "TR-5070: upstream https://" + target +
                     "/x: forward URL host localhost does not "
                     "match CONNECT target " +
                     target + "\n");
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(TunnelTest, TrailersTravelWithTheLastChunkBothWays) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/trailers") {
      return Reply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
          "4\r\nbody\r\n0\r\nX-Sum: 42\r\nSet-Cookie: s=1\r\n\r\n"};
    }
    return echo_reply(request);
  });
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  agent.send("POST /up HTTP/1.1\r\nHost: " + host +
             "\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
             "3\r\nabc\r\n0\r\nX-Checksum: 900150983cd2\r\nHost: attacker.example\r\n"
             "Trailer: X-Other\r\n\r\n");
  auto echoed = agent.read_response();
  ASSERT_TRUE(echoed) << agent.error;
  EXPECT_EQ(echoed->result_int(), 200);
  auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "abc");
  EXPECT_EQ(sent[0].header("X-Checksum"), "900150983cd2");
  int hosts = 0;
  for (const auto& [name, value] : sent[0].headers) hosts += boost::beast::iequals(name, "host");
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(sent[0].header("Trailer"), "X-Checksum");

  agent.send(get_request("/trailers", host));
  auto response = agent.read_response();
  ASSERT_TRUE(response) << agent.error;
  EXPECT_EQ(response->body(), "body");
  EXPECT_EQ((*response)["X-Sum"], "42");
  EXPECT_EQ(count_fields(*response, http::field::set_cookie), 0);

  // A reference in a trailer arrives after the head has gone: the message is cut off.
  ::testing::internal::CaptureStderr();
  agent.send("POST /ref HTTP/1.1\r\nHost: " + host +
             "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
             "X-Cred: tarnvale://Svc/key\r\n\r\n");
  auto refused = agent.read_response();
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << agent.error;
  EXPECT_EQ(refused->result_int(), 502);
  EXPECT_NE(log.find("request trailer carries a credential reference"), std::string::npos) << log;
  EXPECT_EQ(upstream.requests().size(), 2u);  // /up and /trailers; /ref never completed
}

TEST_F(TunnelTest, HeldBodiesGoUpReframedAndAStreamedBodyIsCutAtAReference) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.inject = writes_for_ref();
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");

  agent.send("POST /form HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n"
             "a=REF&b=1" +
             "POST /json HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\n[\"RE\r\n3\r\nF\"]\r\n0\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 200);
  }
  auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "a=written-value&b=1");
  EXPECT_EQ(sent[0].header("Content-Length"), "19");
  EXPECT_EQ(sent[1].body, "[\"written-value\"]");
  EXPECT_EQ(sent[1].header("Transfer-Encoding"), "chunked");

  // A body of another type streams and is never rewritten: a reference cuts it off.
  ::testing::internal::CaptureStderr();
  const std::string plain(40000, 'x');
  agent.send("POST /plain HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: text/plain\r\n" +
             "Content-Length: " + std::to_string(plain.size() + 25) + "\r\n\r\n" + plain +
             "key=tarnvale://Svc/key end");
  auto refused = agent.read_response();
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << agent.error;
  EXPECT_EQ(refused->result_int(), 502);
  EXPECT_TRUE(refused->body().starts_with("TR-5030: ")) << refused->body();
  EXPECT_EQ(upstream.requests().size(), 2u);  // /plain never completed upstream
  EXPECT_NE(log.find("TR-5030"), std::string::npos) << log;
}

// A body held whole met its agent's expectation in the proxy (100 Continue, then the body
// read whole), so the request going up carries no 100-continue: its body follows the head
// at once, and an upstream that honours the expectation has nothing to answer or wait for.
// Other expectations go on; a body that streams keeps its expectation.
TEST_F(TunnelTest, AnExpectationMetByHoldingTheBodyIsNotPassedOn) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.inject = writes_for_ref();
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    std::optional<std::string> expect_up;  // the Expect the upstream received
    std::string body_up;
  };
  const Case cases[] = {
      {"form by length",
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n"
       "Expect: 100-continue\r\n",
       "a=REF&b=1", std::nullopt, "a=written-value&b=1"},
      {"JSON in chunks, another expectation kept",
       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
       "Expect: 100-continue, x-audit\r\n",
       "7\r\n[\"REF\"]\r\n0\r\n\r\n", "x-audit", "[\"written-value\"]"},
      {"the expectation on a line of its own",
       "Content-Type: application/json\r\nContent-Length: 7\r\nExpect: x-audit\r\n"
       "Expect: 100-Continue\r\n",
       "[\"REF\"]", "x-audit", "[\"written-value\"]"},
      {"a body that streams",
       "Content-Type: text/plain\r\nContent-Length: 3\r\nExpect: 100-continue\r\n", "REF",
       "100-continue", "REF"},
  };
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = upstream.requests().size();
    // The agent waits for its 100 Continue before it sends the body.
    agent.send("POST /expect HTTP/1.1\r\nHost: " + host + "\r\n" + c.fields + "\r\n");
    auto interim = agent.read_response();
    ASSERT_TRUE(interim) << agent.error;
    EXPECT_EQ(interim->result_int(), 100);
    agent.send(c.body);
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 200);
    auto sent = upstream.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header("Expect"), c.expect_up);
    EXPECT_EQ(sent.back().continued, c.expect_up == "100-continue");
    EXPECT_EQ(sent.back().body, c.body_up);
  }
}

TEST_F(TunnelTest, TlsAndProtocolEdges) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness proxy(proxy_ca_, {});
  auto host = at(upstream);
  std::size_t tunnels = 0;

  {  // The ClientHello arrives in the same packet as the CONNECT head.
    Agent::Options options;
    options.client_hello_with_connect = true;
    Agent agent(proxy.port(), host, proxy_ca_, options);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send(get_request("/early", host));
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 200);
  }
  ASSERT_EQ(proxy.outcome(tunnels++), "ok");

  {  // An ALPN offer without a protocol the tunnel speaks fails the handshake.
    Agent::Options options;
    options.alpn = {"spdy/3"};
    Agent agent(proxy.port(), host, proxy_ca_, options);
    EXPECT_NE(agent.handshake().find("no application protocol"), std::string::npos);
  }
  auto refused = proxy.outcome(tunnels++);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("TR-5071: MITM handshake: ")) << *refused;
  EXPECT_NE(refused->find("no application protocol"), std::string::npos) << *refused;

  {  // No ALPN is accepted; the HTTP/2 preface then ends the connection unanswered.
    Agent::Options options;
    options.alpn = {};
    Agent agent(proxy.port(), host, proxy_ca_, options);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_EQ(agent.read_all(), "");
  }
  EXPECT_EQ(proxy.outcome(tunnels++),
            "TR-5071: serve tunnel: HTTP/2 connection preface received; only HTTP/1.1 is served");

  // 100 header lines are served; 101 get 431 and the connection closes.
  for (int lines : {100, 101}) {
    SCOPED_TRACE(lines);
    std::string extra;
    for (int i = 1; i < lines; ++i) extra += "X-Line-" + std::to_string(i) + ": v\r\n";
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send(get_request("/lines", host, extra));
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), lines == 100 ? 200 : 431);
    if (lines == 101) {
      EXPECT_TRUE(agent.closed());
    }
  }
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(TunnelTest, HandshakeAndIdleLimitsEndTunnels) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.durations.handshake = 1s;
  options.durations.header_read = 1s;
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  {
    Agent silent(proxy.port(), host, proxy_ca_);  // CONNECT answered, no ClientHello
    EXPECT_EQ(proxy.outcome(0), "TR-5071: MITM handshake timed out");
  }
  Agent agent(proxy.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  agent.send(get_request("/", host));
  ASSERT_TRUE(agent.read_response());
  EXPECT_TRUE(agent.closed());  // idle past the header limit: closed without an error
  EXPECT_EQ(proxy.outcome(1), "ok");
}

TEST_F(TunnelTest, DecisionRecordsNumberATunnelsRequestsAndSayHowItEnded) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TempDir dir;
  auto log = audit::AuditLog::open_file(dir / "audit.log");
  ASSERT_TRUE(log);
  TunnelHarness::Options options;
  options.audit = std::move(*log);
  options.durations.header_read = 1s;
  options.inject =
      [](http::request_header<>&, core::SecretText*, inject::InjectPlaces, std::string_view,
         std::string_view,
         const inject::UsePolicy*) -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
    co_return inject::Injected{{{inject::Injection::Source::kReference, "Svc/key", "header:X-Key"}},
                               {}};
  };
  TunnelHarness proxy(proxy_ca_, options);
  auto host = at(upstream);
  {  // Two requests on one tunnel, then a head the tunnel refuses.
    Agent agent(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    agent.send(get_request("/a/b?token=query-secret", host));
    ASSERT_EQ(agent.read_response()->result_int(), 200);
    agent.send(get_request("/other", "elsewhere.example"));
    ASSERT_EQ(agent.read_response()->result_int(), 502);
    agent.send(get_request("/", host, "Host: second.example\r\n"));
    ASSERT_EQ(agent.read_response()->result_int(), 400);
    ASSERT_TRUE(proxy.outcome(0));
  }
  {  // An agent that never sends a request.
    Agent idle(proxy.port(), host, proxy_ca_);
    ASSERT_EQ(idle.handshake(), "ok");
    EXPECT_EQ(proxy.outcome(1), "ok");
  }
  {  // An agent that does not trust the tunnel's leaf.
    TestCa other("another CA");
    Agent distrustful(proxy.port(), host, other);
    EXPECT_NE(distrustful.handshake(), "ok");
    ASSERT_TRUE(proxy.outcome(2));
  }
  options.audit->flush();
  auto text = read_file(dir / "audit.log");
  EXPECT_FALSE(text.contains("query-secret"));
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 5u) << text;

  const auto& forwarded = lines[0];
  EXPECT_EQ(forwarded["event"], "request");
  EXPECT_EQ(forwarded["id"], "0.1");
  EXPECT_EQ(forwarded["method"], "GET");
  EXPECT_EQ(forwarded["host"], "localhost");
  EXPECT_EQ(forwarded["port"], upstream.port());
  EXPECT_EQ(forwarded["path"], "/a/b");
  EXPECT_EQ(forwarded["decision"], "forwarded");
  EXPECT_FALSE(forwarded.contains("code"));
  EXPECT_EQ(forwarded["status"], 200);
  EXPECT_EQ(
      forwarded["injected"],
      nlohmann::json::parse(R"([{"ref":"Svc/key","header":"X-Key","place":"header:X-Key"}])"));
  EXPECT_EQ(forwarded["upstream"], "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_GT(forwarded["bytes_up"], 0);
  EXPECT_GT(forwarded["bytes_down"], 0);

  const auto& refused = lines[1];
  EXPECT_EQ(refused["id"], "0.2");
  EXPECT_EQ(refused["decision"], "refused");
  EXPECT_EQ(refused["code"], "TR-5070");
  EXPECT_EQ(refused["status"], 502);
  EXPECT_EQ(refused["injected"], nlohmann::json::array());  // refused before injection
  EXPECT_FALSE(refused.contains("upstream"));
  EXPECT_FALSE(refused.contains("ttfb_ms"));

  struct Ending {
    std::uint64_t requests;
    std::string reason;
    std::optional<std::string> code;
  };
  const Ending endings[] = {
      {2, "refused", "TR-5071"}, {0, "idle", {}}, {0, "handshake", "TR-5071"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(endings[i].reason);
    const auto& tunnel = lines[2 + i];
    EXPECT_EQ(tunnel["event"], "tunnel");
    EXPECT_EQ(tunnel["id"], "0");
    EXPECT_EQ(tunnel["requests"], endings[i].requests);
    EXPECT_EQ(tunnel["reason"], endings[i].reason);
    EXPECT_EQ(tunnel.contains("code"), endings[i].code.has_value());
    if (endings[i].code) {
      EXPECT_EQ(tunnel["code"], *endings[i].code);
    }
    EXPECT_GT(tunnel["bytes_up"], 0);
  }
  EXPECT_GT(lines[2]["bytes_up"], forwarded["bytes_up"]);
}

}  // namespace
}  // namespace tarnvale::testing
