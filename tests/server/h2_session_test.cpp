// The agent's HTTP/2 session end to end, in-process: an nghttp2 client over a real TLS
// agent through serve_tunnel (ALPN "h2") to a local HTTPS/1.1 upstream that echoes what it
// received.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/inject/places.hpp"
#include "src/server/h2_session.hpp"
#include "src/server/tls.hpp"
#include "tests/server/h2_client.hpp"
#include "tests/server/tunnel_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

using common::ProxyError;
using server::Http2Mode;

// The two TLS legs rest on different authorities: the upstreams get leaves of upstream_ca_, while
// the harness and the agent are both handed proxy_ca_. A test that connects the agent has
// therefore come through the proxy's own certificate, not the upstream's.
class H2SessionTest : public UpstreamTrustSuite {
 protected:
  static TestCa::LeafParams localhost() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }
  // The same string serves as the tunnel's target and as :authority, so it carries the port. An
  // :authority that differs from the tunnel's target is refused, as a later test shows.
  static std::string at(const EchoUpstream& upstream) {
    return "localhost:" + std::to_string(upstream.port());
  }
  // An empty list is a meaningful argument: it stands for an agent that offers no protocol at all
  // in the ALPN table below.
  static Agent::Options offering(std::vector<std::string> alpn) {
    Agent::Options options;
    options.alpn = std::move(alpn);
    return options;
  }

  TestCa proxy_ca_{"tarnvale test proxy CA"};
};

// An injector that writes one secret, as the vault would.
server::Injector bearer_injector() {
  return
      [](http::request_header<>& head, core::SecretText*, inject::InjectPlaces, std::string_view,
         std::string_view,
         const inject::UsePolicy*) -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
        // set replaces any Authorization the agent sent, where insert would leave two lines. The
        // held body and the policy are ignored, so this injector touches the head alone.
        head.set(http::field::authorization, "Bearer injected-secret");
        co_return inject::Injected{};
      };
}

// Three requests are queued before run() drives the connection, so they are open side by side. The
// echoed bodies show what went up, the upstream's own list shows how each body was framed, and the
// audit log shows what was recorded.
TEST_F(H2SessionTest, RequestsOfOneConnectionReachAnHttp11UpstreamAtOnceWithTheSecret) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  options.inject = bearer_injector();
  TempDir dir;
  // The log is a real file, so that the test can read the records back as JSON lines once the
  // tunnel has ended.
  auto log = audit::AuditLog::open_file(dir / "audit.log");
  ASSERT_TRUE(log);
  options.audit = std::move(*log);
  TunnelHarness proxy(proxy_ca_, options);
  const auto host = at(upstream);
  {
    // The agent lives in this inner block so that its connection is gone before the tunnel's
    // outcome is asked for. The tunnel's audit record, with the reason "closed", depends on that
    // end.
    Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
    ASSERT_EQ(agent.handshake(), "ok");
    ASSERT_EQ(agent.protocol(), "h2");
    H2Client client(agent);
    // HTTP/2 lets a client split its cookies over several fields, but HTTP/1.1 allows one Cookie
    // line. The two fields must arrive joined as "a=1; b=2", which the echo check below looks for.
    auto get =
        client.get(host, "/get?q=1", {{"x-kept", "yes"}, {"cookie", "a=1"}, {"cookie", "b=2"}});
    const H2Fields post = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", host}, {":path", "/post"}};
    auto sized = post;
    // The declared length matches the 8 bytes of "hello h2"; HTTP/2 treats a request whose DATA
    // adds up to another length as malformed.
    sized.emplace_back("content-length", "8");
    auto with_length = client.submit(sized, "hello h2");
    // This body declares no length. At HTTP/2's default frame limit of 16,384 bytes, its 200,000
    // bytes take 13 DATA frames, so it has to be put together from many reads.
    auto streamed = client.submit(post, std::string(200'000, 'b'));
    ASSERT_TRUE(client.run());

    const auto& got = client.response(get);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.error, NGHTTP2_NO_ERROR);
    EXPECT_NE(got.body.find("GET /get?q=1\n"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("Authorization: Bearer injected-secret\n"), std::string::npos);
    EXPECT_NE(got.body.find("Host: " + host + "\n"), std::string::npos);
    EXPECT_NE(got.body.find("x-kept: yes\n"), std::string::npos);
    EXPECT_NE(got.body.find("Cookie: a=1; b=2\n"), std::string::npos);
    EXPECT_TRUE(got.header("date"));
    // The length must count the echoed body exactly as the client received it, so a byte lost or
    // added on the way down would show here.
    EXPECT_EQ(got.header("content-length"), std::to_string(got.body.size()));

    EXPECT_EQ(client.response(with_length).status, 200);
    EXPECT_TRUE(client.response(with_length).body.ends_with("\nhello h2"));
    EXPECT_EQ(client.response(streamed).status, 200);
    EXPECT_TRUE(client.response(streamed).body.ends_with(std::string(200'000, 'b')));
  }
  ASSERT_EQ(proxy.outcome(0), "ok");

  std::map<std::string, std::string> framing;  // path: how the upstream got the body
  for (const auto& request : upstream.requests()) {
    // Whichever framing header is present ends up in the string, and a request with neither gives
    // an empty one. Both POSTs have the target /post and so share one entry, which holds the
    // framing of the one listed last.
    framing[request.target] = request.header("Content-Length").value_or("") +
                              request.header("Transfer-Encoding").value_or("");
  }
  // A GET without a body must go up with neither header; a Transfer-Encoding here would announce a
  // body that does not exist.
  EXPECT_EQ(framing["/get?q=1"], "");
  EXPECT_EQ(framing["/post"].size() > 0, true);
  EXPECT_EQ(upstream.requests().size(), 3u);

  // The records name the stream of each request and the tunnel's protocol.
  options.audit->flush();
  // The file is read after the flush, since records still buffered would be missing from it.
  std::istringstream lines(read_file(dir / "audit.log"));
  std::vector<nlohmann::ordered_json> records;
  for (std::string line; std::getline(lines, line);)
    records.push_back(nlohmann::ordered_json::parse(line));
  // One record for each of the three requests, then one for the tunnel, which can be written only
  // when the connection has ended and is therefore the last.
  ASSERT_EQ(records.size(), 4u);
  // A set, because the three requests run side by side and their records may come in any order.
  std::set<int> streams;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["event"], "request");
    EXPECT_EQ(records[i]["status"], 200);
    streams.insert(records[i]["stream"].get<int>());
    EXPECT_GT(records[i]["bytes_down"].get<int>(), 0);
  }
  // Streams opened by a client have odd numbers counting up from 1, so three requests take 1, 3
  // and 5.
  EXPECT_EQ(streams, (std::set<int>{1, 3, 5}));
  EXPECT_EQ(records[3]["event"], "tunnel");
  EXPECT_EQ(records[3]["protocol"], "h2");
  EXPECT_EQ(records[3]["requests"], 3);
  EXPECT_EQ(records[3]["reason"], "closed");
  // The agent closed this connection itself, so the record must not claim that the proxy sent a
  // GOAWAY.
  EXPECT_FALSE(records[3].contains("goaway"));
}

// Each direction carries a body and trailers, and a 204 shares the connection. The upstream's
// reply is written out as raw chunked HTTP/1.1, so the test controls each byte of the framing that
// has to be taken off.
TEST_F(H2SessionTest, UpstreamTrailersAndChunkedBodiesReachTheAgent) {
  // The chunks are 5 bytes, "hello", and 6 bytes, " world", which must reach the agent as 11 bytes
  // of plain body. After the last chunk come two trailer fields, of which the agent may see
  // X-Checksum but not Set-Cookie.
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/trailers") {
      return Reply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-checksum\r\n"
          "Content-Type: text/plain\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
          "X-Checksum: abc\r\nSet-Cookie: no=1\r\n\r\n"};
    }
    return Reply{raw_response("204 No Content", "")};
  });
  TunnelHarness proxy(proxy_ca_, {});
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  // The agent's own trailers go up with its body.
  auto with_trailers = client.submit({{":method", "POST"},
                                      {":scheme", "https"},
                                      {":authority", host},
                                      {":path", "/trailers"},
                                      {"te", "trailers"}},
                                     "up", {{"x-sum", "1"}});
  auto empty = client.get(host, "/nothing");
  ASSERT_TRUE(client.run());
  const auto& got = client.response(with_trailers);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello world");
  // The whole list is compared, so a Set-Cookie that slipped through would fail the test. The name
  // is in lower case because HTTP/2 does not allow capitals in field names.
  EXPECT_EQ(got.trailers, (H2Fields{{"x-checksum", "abc"}}));
  // The length of a chunked body is not known when the head goes out, so none is given.
  // Transfer-Encoding is a connection-specific field, which HTTP/2 forbids; the end of the stream
  // marks the end of the body.
  EXPECT_FALSE(got.header("content-length"));
  EXPECT_FALSE(got.header("transfer-encoding"));
  EXPECT_EQ(got.header("content-type"), "text/plain");
  EXPECT_EQ(client.response(empty).status, 204);
  EXPECT_EQ(client.response(empty).body, "");
  ASSERT_EQ(upstream.requests().size(), 2u);
  for (const auto& request : upstream.requests()) {
    if (request.target == "/trailers") {
      EXPECT_EQ(request.body, "up");
    }
  }
}

// As over HTTP/1.1: the proxy answered the expectation of a body it held (a 100 HEADERS
// frame) and sends the body at once, so the request going up expects nothing; a body that
// streams keeps its expectation.
TEST_F(H2SessionTest, AnExpectationMetByHoldingTheBodyIsNotPassedOn) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  // This injector turns REF in a JSON body into written-value, which forces that body to be held
  // whole. The text/plain body is outside its reach and is streamed.
  options.inject = writes_for_ref();
  TunnelHarness proxy(proxy_ca_, options);
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  // The two requests differ in path and content type alone, so the content type decides which is
  // held. The length of 7 is that of ["REF"]: three letters, two quotes and two brackets.
  auto post = [&](std::string path, std::string type) {
    return H2Fields{{":method", "POST"},       {":scheme", "https"},   {":authority", host},
                    {":path", path},           {"content-type", type}, {"content-length", "7"},
                    {"expect", "100-continue"}};
  };
  auto held = client.submit(post("/held", "application/json"), "[\"REF\"]");
  auto streamed = client.submit(post("/streamed", "text/plain"), "[\"REF\"]");
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.response(held).status, 200);
  EXPECT_EQ(client.response(streamed).status, 200);
  // Keyed by target, because the two requests run at once and can reach the upstream in either
  // order.
  std::map<std::string, Received> sent;
  for (const auto& request : upstream.requests()) sent[request.target] = request;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent["/held"].header("expect"));
  EXPECT_FALSE(sent["/held"].continued);
  // The body grew from 7 to 17 bytes, so the content-length the agent declared cannot go up
  // unchanged with it.
  EXPECT_EQ(sent["/held"].body, "[\"written-value\"]");
  EXPECT_EQ(sent["/streamed"].header("expect"), "100-continue");
  EXPECT_TRUE(sent["/streamed"].continued);
  EXPECT_EQ(sent["/streamed"].body, "[\"REF\"]");
}

// Each row is one TLS handshake followed by one request in the protocol that was agreed. An
// agreement on the name alone would not prove that the matching session was started behind it.
TEST_F(H2SessionTest, AlpnChoosesByModeAndOffer) {
  struct Case {
    Http2Mode mode;
    std::vector<std::string> offer;
    std::string protocol;  // "fail": the handshake fails with no_application_protocol
  };
  // In kAuto, h2 is chosen only when http/1.1 is not on offer. In kPrefer it wins wherever it
  // stands in the offer, and in kOff an offer of h2 alone has nothing to match. An agent that
  // offers nothing gets no ALPN protocol and is served HTTP/1.1.
  const std::vector<Case> cases = {
      {Http2Mode::kAuto, {"h2"}, "h2"},
      {Http2Mode::kAuto, {"http/1.1"}, "http/1.1"},
      {Http2Mode::kAuto, {"h2", "http/1.1"}, "http/1.1"},
      {Http2Mode::kAuto, {}, ""},
      {Http2Mode::kPrefer, {"h2"}, "h2"},
      {Http2Mode::kPrefer, {"http/1.1"}, "http/1.1"},
      {Http2Mode::kPrefer, {"http/1.1", "h2"}, "h2"},
      {Http2Mode::kPrefer, {}, ""},
      {Http2Mode::kOff, {"h2"}, "fail"},
      {Http2Mode::kOff, {"http/1.1"}, "http/1.1"},
      {Http2Mode::kOff, {"h2", "http/1.1"}, "http/1.1"},
      {Http2Mode::kOff, {}, ""},
  };
  EchoUpstream upstream(*upstream_ca_, localhost());
  const auto host = at(upstream);
  // The mode belongs to the harness, so there is one proxy for each mode, and the rows of the
  // other modes are skipped.
  for (auto mode : {Http2Mode::kAuto, Http2Mode::kPrefer, Http2Mode::kOff}) {
    TunnelHarness::Options options;
    options.http2 = mode;
    TunnelHarness proxy(proxy_ca_, options);
    for (const auto& c : cases) {
      if (c.mode != mode) continue;
      SCOPED_TRACE(::testing::Message()
                   << static_cast<int>(mode) << " offer " << ::testing::PrintToString(c.offer));
      Agent agent(proxy.port(), host, proxy_ca_, offering(c.offer));
      auto handshake = agent.handshake();
      if (c.protocol == "fail") {
        EXPECT_NE(handshake.find("no application protocol"), std::string::npos) << handshake;
        continue;
      }
      ASSERT_EQ(handshake, "ok");
      EXPECT_EQ(agent.protocol(), c.protocol);
      // The else branch also takes the rows with an empty protocol, because an agent without ALPN
      // speaks HTTP/1.1.
      if (c.protocol == "h2") {
        H2Client client(agent);
        auto id = client.get(host, "/alpn");
        ASSERT_TRUE(client.run());
        EXPECT_EQ(client.response(id).status, 200);
      } else {
        agent.send(get_request("/alpn", host));
        auto response = agent.read_response();
        ASSERT_TRUE(response) << agent.error;
        EXPECT_EQ(response->result_int(), 200);
      }
    }
  }
}

// Four bad requests and a good one share a connection. Each refusal has to stay on its own stream,
// and the good request comes last so that it proves the connection survived the others.
TEST_F(H2SessionTest, RefusedHeadsAreAnsweredOnTheirStreamAndTheConnectionStays) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness proxy(proxy_ca_, {});
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  ::testing::internal::CaptureStderr();
  // get already sends :authority, so the additional host field makes a second Host, even before
  // its different value matters.
  auto other_host = client.get(host, "/x", {{"host", "elsewhere.example"}});
  // CONNECT without :scheme and :path is well formed in HTTP/2, so the refusal comes from the
  // proxy's rules. The stream is reset instead of getting a status.
  auto connect = client.submit({{":method", "CONNECT"}, {":authority", host}});
  H2Fields many;
  // 101 additional fields are enough for status 431, Request Header Fields Too Large.
  for (int i = 0; i < 101; ++i) many.emplace_back("x-line-" + std::to_string(i), "v");
  auto too_many = client.get(host, "/many", many);
  auto other_authority = client.get("elsewhere.example", "/y");
  auto fine = client.get(host, "/fine");
  ASSERT_TRUE(client.run());
  auto stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.response(other_host).status, 400);
  EXPECT_EQ(client.response(connect).error, NGHTTP2_PROTOCOL_ERROR);
  EXPECT_EQ(client.response(too_many).status, 431);
  // The exchange's Host check reads :authority.
  EXPECT_EQ(client.response(other_authority).status, 502);
  EXPECT_EQ(client.response(fine).status, 200);
  EXPECT_FALSE(client.goaway());
  EXPECT_NE(stderr_text.find("HTTP/2 stream 1 refused: more than one Host header"),
            std::string::npos)
      << stderr_text;
  // None of the refused requests may have gone up, not even the one whose refusal came as a 502.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/fine");
}

// The download cannot finish on the first window: 8 << 20 is 8,388,608 bytes, or 128 times 64 KiB.
// If window updates were not acted on, the transfer would stop and run() would not succeed.
TEST_F(H2SessionTest, ALargeResponseCrossesTheAgentsFlowControlWindow) {
  // 8 MiB through a client window of 64 KiB: the proxy hands the body on as the agent's
  // WINDOW_UPDATEs allow.
  const std::string big(8 << 20, 'z');
  EchoUpstream upstream(*upstream_ca_, localhost(),
                        [&](const Received&) { return Reply{raw_response("200 OK", big)}; });
  TunnelHarness proxy(proxy_ca_, {});
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  auto id = client.get(host, "/big");
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.response(id).status, 200);
  EXPECT_EQ(client.response(id).body.size(), big.size());
}

TEST_F(H2SessionTest, AtMostEightInjectionsOfOneConnectionRunAtOnce) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  // The injector refers to these counters, so they are declared before the proxy and outlive it.
  std::atomic<int> running{0}, most{0};
  TunnelHarness::Options options;
  options.inject = [&](http::request_header<>&, core::SecretText*, inject::InjectPlaces,
                       std::string_view, std::string_view, const inject::UsePolicy*)
      -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
    most = std::max(most.load(), ++running);
    // The pause makes injections overlap. Without it each could end before the next began, and the
    // highest count would say nothing about the limit.
    asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
    co_await pause.async_wait(asio::use_awaitable);
    --running;
    co_return inject::Injected{};
  };
  TunnelHarness proxy(proxy_ca_, options);
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  std::vector<std::int32_t> ids;
  // 20 requests are well over the limit of 8: at best they run as 8, 8 and 4.
  for (int i = 0; i < 20; ++i) ids.push_back(client.get(host, "/n" + std::to_string(i)));
  ASSERT_TRUE(client.run());
  for (auto id : ids) EXPECT_EQ(client.response(id).status, 200);
  // Equality checks both sides: more than 8 would break the limit, and fewer would mean that
  // injections were held back needlessly.
  EXPECT_EQ(most.load(), 8);
}

// largest_held_json: a JSON body with a reference, as large as a body held whole may be.
std::string largest_held_json() {
  std::string body = "[\"REF\",\"";
  // The opening part is 8 bytes and the closing quote and bracket are 2, so the padding brings the
  // total to exactly kMaxHeldBodySize. One more byte would make the body too large to be held.
  body += std::string(inject::kMaxHeldBodySize - body.size() - 2, 'p');
  return body + "\"]";
}

// A hostile agent: many streams at once, each with a JSON body as large as a body held for
// injection may be, while injection is held up. What the agent can make the proxy take is
// bounded by the connection's budget for held bodies and the window of each stream not yet
// read; a stream that waits for room has its answer once room comes, or a 503 at the body's
// idle limit, and every other stream completes.
TEST_F(H2SessionTest, BodiesHeldForInjectionStayWithinTheConnectionsBudget) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    int streams;
    // With the gate shut, the bodies that fit the budget keep their room and the rest run into the
    // idle limit. If the budget had room for 8 bodies, for example, 12 of 20 streams would be
    // answered 503. With a limit of 60 seconds none runs out, so all 40 finish.
    int answered_503;
  };
  const Case cases[] = {
      {"waiting within the idle limit", 60s, 40, 0},
      {"waiting past the idle limit", 300ms, 20,
       20 - static_cast<int>(server::kHeldBytesPerConnection / inject::kMaxHeldBodySize)},
  };
  const auto body = largest_held_json();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
      return Reply{raw_response("200 OK", request.target)};
    });
    const auto host = at(upstream);
    // The gate for every injection of this case. It is atomic because the test sets it while the
    // proxy's coroutines read it.
    std::atomic<bool> go{false};
    TunnelHarness::Options options;
    options.durations.forward.body.idle = c.idle;
    auto writes = writes_for_ref();
    options.inject = [&](http::request_header<>& head, core::SecretText* held,
                         inject::InjectPlaces places, std::string_view target_host,
                         std::string_view match_url, const inject::UsePolicy* policy)
        -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // The gate is polled every 5 ms with an asynchronous wait, so the proxy's threads stay free
      // to read other streams in the meantime.
      while (!go) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return co_await writes(head, held, places, target_host, match_url, policy);
    };
    TunnelHarness proxy(proxy_ca_, options);
    Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
    ASSERT_EQ(agent.handshake(), "ok");
    H2Client client(agent);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < c.streams; ++i) {
      ids.push_back(client.submit({{":method", "POST"},
                                   {":scheme", "https"},
                                   {":authority", host},
                                   {":path", "/" + std::to_string(i)},
                                   {"content-type", "application/json"},
                                   {"content-length", std::to_string(body.size())}},
                                  body));
    }
    ::testing::internal::CaptureStderr();
    // The quiet time of 500 ms is longer than the 300 ms idle limit of the second case. Its
    // waiting streams have thus had their 503 before the gate opens; opened earlier, it would free
    // room and some of them would succeed.
    client.exchange_until_quiet(500ms);
    const auto taken = client.body_bytes_sent();
    // The bound has two parts: the bodies held within the budget, and one initial window for each
    // stream whose data has been sent but not yet read.
    EXPECT_LE(taken, server::kHeldBytesPerConnection +
                         server::kMaxConcurrentStreams * server::kInitialStreamWindow)
        << "taken while injection waited: " << taken;
    go = true;
    ASSERT_TRUE(client.run());
    auto log = ::testing::internal::GetCapturedStderr();
    // Two truth values are compared, so the line must appear when 503s are expected and must be
    // absent when they are not.
    EXPECT_EQ(log.find("TR-5072: request body found no room") != std::string::npos,
              c.answered_503 > 0)
        << log;
    int ok = 0, busy = 0;
    for (auto id : ids) {
      const auto& response = client.response(id);
      if (response.status == 200) ++ok;
      if (response.status == 503) {
        ++busy;
        EXPECT_TRUE(response.body.starts_with("TR-5072: ")) << response.body;
      }
    }
    EXPECT_EQ(busy, c.answered_503);
    // Together with the count of 503s this accounts for all streams, so a stream with another
    // status or none would show up here.
    EXPECT_EQ(ok, c.streams - c.answered_503);
    std::size_t injected = 0;
    for (const auto& request : upstream.requests()) {
      // The comparison adds 1 or 0. A body that went up with REF still in it would not be counted
      // and would leave the total short.
      injected += request.body.starts_with("[\"written-value\",");
    }
    EXPECT_EQ(injected, static_cast<std::size_t>(ok));
  }
}

// A held body, and the secrets written into it, go once the body has gone up, not when its
// response has come: streams whose responses take long do not keep the room from others.
TEST_F(H2SessionTest, AHeldBodyGivesItsRoomBackOnceItHasGoneUp) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/slow") return Reply{"", Reply::After::kStall};
    return Reply{raw_response("200 OK", "fast")};
  });
  TunnelHarness::Options options;
  options.inject = writes_for_ref();
  // Zero means no limit here, so the slow streams stay open until the agent goes away; a timeout
  // could otherwise free their room and hide the point of the test.
  options.durations.forward.response_head = 0s;
  options.durations.forward.body.idle = 2s;  // a stream without room would get its 503
  TunnelHarness proxy(proxy_ca_, options);
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  const auto body = largest_held_json();
  auto post = [&](const std::string& path) {
    return client.submit({{":method", "POST"},
                          {":scheme", "https"},
                          {":authority", host},
                          {":path", path},
                          {"content-type", "application/json"},
                          {"content-length", std::to_string(body.size())}},
                         body);
  };
  // As many whole bodies as the budget can hold. After this many there is not enough room left for
  // another of the same size.
  const auto room_for = server::kHeldBytesPerConnection / body.size();
  for (std::size_t i = 0; i < room_for; ++i) post("/slow");
  // The client moves data only when it is driven, so the condition itself drives it. run() would
  // not do, since the /slow streams have no end to wait for.
  ASSERT_TRUE(wait_until([&] {
    client.exchange_until_quiet(100ms);
    return upstream.requests().size() == room_for;
  }));
  // This body needs room that the slow streams had taken. A 200 means they gave it back while
  // still waiting for their responses.
  auto fast = post("/fast");
  ASSERT_TRUE(wait_until([&] {
    client.exchange_until_quiet(100ms);
    return client.response(fast).closed;
  }));
  EXPECT_EQ(client.response(fast).status, 200);
  EXPECT_EQ(client.response(fast).body, "fast");
  ::testing::internal::CaptureStderr();
  // With no limit on the response head, it is the agent's reset that ends the slow exchanges and
  // lets the tunnel report its outcome.
  agent.hang_up(Agent::Hangup::kReset);
  EXPECT_EQ(proxy.outcome(0), "ok");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(H2SessionTest, AResetStreamEndsItsUpstreamWaitAndTheOthersGoOn) {
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.target == "/stall") return Reply{"", Reply::After::kStall};
    return echo_reply(request);
  });
  TunnelHarness::Options options;
  options.durations.forward.response_head = 0s;  // only the agent ends the wait
  TunnelHarness proxy(proxy_ca_, options);
  // One address family: no second connection attempt races the first.
  const auto host = "127.0.0.1:" + std::to_string(upstream.port());
  // Counts all /stall requests seen so far, including finished ones, so the second half of the
  // test waits for 2, not 1.
  auto stalls = [&](std::size_t n) {
    auto requests = upstream.requests();
    return std::count_if(requests.begin(), requests.end(), [](const Received& r) {
             return r.target == "/stall";
           }) == static_cast<std::ptrdiff_t>(n);
  };
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  ::testing::internal::CaptureStderr();
  auto stalled = client.get(host, "/stall");
  // flush sends what is queued without waiting for an answer, which /stall does not give.
  client.flush();
  ASSERT_TRUE(wait_until([&] { return stalls(1); }));
  client.reset(stalled);
  // The upstream connection must be closed, not kept for reuse: over HTTP/1.1 it still owes a
  // response, which the next request could take for its own.
  EXPECT_TRUE(wait_until([&] { return upstream.open_connections() == 0; }));
  auto after = client.get(host, "/after");
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.response(after).status, 200);
  ::testing::internal::GetCapturedStderr();

  // A connection that ends while an exchange waits (with no limit) ends that exchange
  // before the session ends.
  client.get(host, "/stall");
  client.flush();
  ASSERT_TRUE(wait_until([&] { return stalls(2); }));
  ::testing::internal::CaptureStderr();
  agent.hang_up(Agent::Hangup::kReset);
  EXPECT_EQ(proxy.outcome(0), "ok");
  ::testing::internal::GetCapturedStderr();
}

// part_then_wait: a request body of "part" that then waits for more, never ending.
ssize_t part_then_wait(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t,
                       std::uint32_t*, nghttp2_data_source* source, void*) {
  // The source pointer serves as a one-time flag: not null means "part" is still to be sent.
  // Deferring afterwards puts the stream to sleep without the end-of-data flag, so the body stays
  // open.
  if (source->ptr == nullptr) return NGHTTP2_ERR_DEFERRED;
  source->ptr = nullptr;
  std::memcpy(buf, "part", 4);
  return 4;
}

TEST_F(H2SessionTest, ABodyCutOffByAResetNeverReachesTheUpstreamAsWhole) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness proxy(proxy_ca_, {});
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  // The names and values are named strings because nv keeps pointers into them. Literals passed
  // straight to nv would become temporaries and be gone before the request is submitted.
  const std::string method = ":method", post = "POST", scheme = ":scheme", https = "https",
                    authority = ":authority", path = ":path", cut = "/cut";
  auto nv = [](const std::string& name, const std::string& value) {
    // The casts are needed because nghttp2_nv has pointers to non-const bytes, although nghttp2
    // does not write through them.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv head[] = {nv(method, post), nv(scheme, https), nv(authority, host),
                             nv(path, cut)};
  nghttp2_data_provider body;
  // Any pointer that is not null would do, since the callback tests it and does not follow it.
  body.source.ptr = &body;
  body.read_callback = part_then_wait;
  auto id = nghttp2_submit_request(client.session(), nullptr, head, 4, &body, nullptr);
  ::testing::internal::CaptureStderr();
  client.flush();
  // Waiting for the upstream connection makes sure that the reset lands in the middle of a request
  // already on its way, not before one has begun.
  ASSERT_TRUE(wait_until([&] { return upstream.open_connections() == 1; }));
  client.reset(id);
  EXPECT_TRUE(wait_until([&] { return upstream.open_connections() == 0; }));
  ::testing::internal::GetCapturedStderr();
  // The upstream lists no request, so it was not given an ending that makes "part" look like a
  // complete body.
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(H2SessionTest, AConnectionWithoutStreamsGetsGoawayAtTheIdleLimit) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TunnelHarness::Options options;
  // The limit for reading a request head also governs how long a connection may stay without
  // streams.
  options.durations.header_read = 300ms;
  TunnelHarness proxy(proxy_ca_, options);
  const auto host = at(upstream);
  Agent agent(proxy.port(), host, proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  auto id = client.get(host, "/once");
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.response(id).status, 200);
  const auto idle_from = std::chrono::steady_clock::now();
  client.wait_closed();
  // The proxy may start its timer a little before this clock is read, so the lower bound is 250
  // ms, not the full 300.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 250ms);
  EXPECT_TRUE(client.goaway());
  EXPECT_EQ(client.goaway_code(), NGHTTP2_NO_ERROR);
  EXPECT_EQ(proxy.outcome(0), "ok");
}

// A header block the agent never finishes holds no exchange: the idle limit still ends the
// connection, as a head that never arrives does over HTTP/1.1.
TEST_F(H2SessionTest, AHeaderBlockLeftUnfinishedGetsGoawayAtTheIdleLimit) {
  TunnelHarness::Options options;
  options.durations.header_read = 300ms;
  TunnelHarness proxy(proxy_ca_, options);
  // No upstream is set up behind this target: no request is ever completed that could need one.
  Agent agent(proxy.port(), "127.0.0.1:443", proxy_ca_, offering({"h2"}));
  ASSERT_EQ(agent.handshake(), "ok");
  H2Client client(agent);
  // The connection preface and the client's SETTINGS go out first; the proxy would reject a
  // HEADERS frame that came before them.
  client.flush();
  // HEADERS on stream 1 without END_HEADERS (":method: GET" alone); no CONTINUATION follows.
  // Nothing more is sent, not even the SETTINGS acknowledgement, which would break the block.
  agent.send(std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10));
  std::string received;
  while (auto piece = agent.receive()) received += *piece;
  EXPECT_TRUE(agent.closed());
  // The proxy's last frame is GOAWAY (type 7) with NO_ERROR.
  ASSERT_GE(received.size(), 17u);
  // A GOAWAY without debug data is 17 bytes: a 9-byte frame header, a 4-byte last stream number
  // and a 4-byte error code. The type is byte 3 of the header, and the error code starts at 9 + 4
  // = 13.
  const auto goaway = received.substr(received.size() - 17);
  EXPECT_EQ(goaway[3], '\x07');
  EXPECT_EQ(goaway.substr(13), std::string(4, '\0'));
  EXPECT_EQ(proxy.outcome(0), "ok");
}

}  // namespace
}  // namespace tarnvale::testing
