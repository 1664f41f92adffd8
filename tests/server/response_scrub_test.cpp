// Responses to requests that received a secret, through a real tunnel: the secret comes
// back as the agent's reference in the head, the body (re-framed), trailers and for every
// agent framing; an uncodable body is refused whole; other responses pass byte for byte.
// Then ResponseScrub on its own, for the head rules an upstream could slip a secret past:
// codings split over several Content-Encoding lines, and a secret in a field's name.

#include <algorithm>
#include <expected>
#include <ranges>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/bytes.hpp"
#include "libs/core/text.hpp"
#include "src/server/response_scrub.hpp"
#include "tests/server/body_fixture.hpp"
#include "tests/server/tunnel_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/codings.hpp"

namespace tarnvale::testing {
namespace {

using common::ProxyError;

// A quote and a slash, so that the JSON-escaped and percent-encoded forms differ.
constexpr std::string_view kSecret = "s3cr3t/value\"1";
constexpr std::string_view kWhole = "Bearer s3cr3t/value\"1";
constexpr std::string_view kAgentWrote = "Bearer tarnvale://Svc/key";

// inject_when_asked: a request with "X-Inject: yes" gets the Authorization header the vault
// would give it, and its values are reported as injection reports them; others pass as
// they are.
server::Injector inject_when_asked() {
  return
      [](http::request_header<>& head, core::SecretText*, inject::InjectPlaces, std::string_view,
         std::string_view,
         const inject::UsePolicy*) -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
        if (head["X-Inject"] != "yes") co_return inject::Injected{};
        head.set(http::field::authorization, kWhole);
        inject::Injected injected;
        injected.injections = {{inject::Injection::Source::kReference, "Svc/key", "Authorization"}};
        injected.values.push_back(
            {core::SecretBytes(core::as_bytes(kWhole)), std::string(kAgentWrote), "Svc/key"});
        injected.values.push_back(
            {core::SecretBytes(core::as_bytes(kSecret)), "tarnvale://Svc/key", "Svc/key"});
        co_return injected;
      };
}

// The destination quotes the secret wherever it can: a header, the reason phrase, the body
// (raw, percent-encoded, inside JSON), a trailer; compressed when asked.
const std::string kQuotingBody = R"({"auth":"Bearer s3cr3t/value\"1","q":"s3cr3t%2Fvalue%221"})";
const std::string kCleanedBody = R"({"auth":"Bearer tarnvale://Svc/key","q":"tarnvale://Svc/key"})";

// grpc_message: `payload` behind gRPC's five-byte prefix (flags, big-endian length).
std::string grpc_message(std::uint8_t flags, std::string_view payload) {
  std::string out(1, static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((payload.size() >> shift) & 0xff);
  return out + std::string(payload);
}

// A protobuf field 1 (length-delimited) holding the secret, as a gRPC payload.
const std::string kGrpcPayload = "\x0a\x0e" + std::string(kSecret);
const std::string kGrpcMasked = "\x0a\x0e" + std::string(kSecret.size(), '*');

std::string chunked_grpc(std::string_view body, std::string_view trailers) {
  std::ostringstream out;
  out << "HTTP/1.1 200 OK\r\nContent-Type: application/grpc\r\nTransfer-Encoding: chunked\r\n"
      << "Trailer: grpc-status, grpc-message\r\n\r\n"
      << std::hex << body.size() << "\r\n"
      << body << "\r\n0\r\n"
      << trailers << "\r\n";
  return out.str();
}

Reply quoting_upstream(const Received& request) {
  const std::string& body = kQuotingBody;
  const std::string head_lines = "X-Echo: " + std::string(kWhole) + "\r\n";
  if (request.target == "/length") return Reply{raw_response("200 OK", body, head_lines)};
  if (request.target == "/reason") {
    return Reply{raw_response("403 no " + std::string(kSecret) + " here", "")};
  }
  if (request.target == "/trailer") {
    return Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "4\r\nbody\r\n0\r\nX-Sum: " +
        std::string(kSecret) + "\r\n\r\n"};
  }
  if (request.target == "/gzip") {
    return Reply{raw_response("200 OK", gzip(body), "Content-Encoding: gzip\r\n")};
  }
  if (request.target == "/grpc") {
    return Reply{chunked_grpc(grpc_message(0, kGrpcPayload), "grpc-status: 3\r\ngrpc-message: no " +
                                                                 std::string(kSecret) + "\r\n")};
  }
  if (request.target == "/grpc-oversized") {  // announces 5 MiB
    return Reply{chunked_grpc(std::string("\0\0\x50\0\0", 5) + "and more", "")};
  }
  if (request.target == "/unknown") {
    return Reply{raw_response("200 OK", body, "Content-Encoding: x-custom\r\n")};
  }
  if (request.target == "/corrupt-gzip") {  // whole with its head, and no gzip at all
    return Reply{raw_response("200 OK", "not gzip: " + body, "Content-Encoding: gzip\r\n")};
  }
  return Reply{raw_response("200 OK", body, head_lines + "Content-Encoding: identity\r\n")};
}

// ResponseScrubTest: a tunnel harness with inject_when_asked in front of the quoting
// upstream, reached as host_.
class ResponseScrubTest : public UpstreamTrustSuite {
 protected:
  static TestCa::LeafParams localhost() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }
  static TunnelHarness::Options injecting() {
    TunnelHarness::Options options;
    options.inject = inject_when_asked();
    return options;
  }

  TestCa proxy_ca_{"tarnvale test proxy CA"};
  EchoUpstream upstream_{*upstream_ca_, localhost(), quoting_upstream};
  TunnelHarness proxy_{proxy_ca_, injecting()};
  const std::string host_ = "localhost:" + std::to_string(upstream_.port());
};

TEST_F(ResponseScrubTest, SecretsComeBackAsTheAgentsReferencesWhateverTheFraming) {
  const std::string& host = host_;
  const std::string& cleaned_body = kCleanedBody;

  Agent agent(proxy_.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  ::testing::internal::CaptureStderr();
  for (std::string target : {"/length", "/gzip"}) {
    SCOPED_TRACE(target);
    agent.send(get_request(target, host, "X-Inject: yes\r\nAccept-Encoding: gzip, br\r\n"));
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->body(), cleaned_body);
    EXPECT_TRUE(response->chunked());
    EXPECT_EQ(response->count(http::field::content_length), 0u);
    EXPECT_EQ(response->count(http::field::content_encoding), 0u);
    if (target == "/length") {
      EXPECT_EQ((*response)["X-Echo"], kAgentWrote);
    }
  }
  agent.send(get_request("/reason", host, "X-Inject: yes\r\n"));
  auto refused = agent.read_response();
  ASSERT_TRUE(refused) << agent.error;
  EXPECT_EQ(refused->reason(), "no tarnvale://Svc/key here");
  agent.send(get_request("/trailer", host, "X-Inject: yes\r\n"));
  auto trailed = agent.read_response();
  ASSERT_TRUE(trailed) << agent.error;
  EXPECT_EQ(trailed->body(), "body");
  EXPECT_EQ((*trailed)["X-Sum"], "tarnvale://Svc/key");
  agent.send(get_request("/length", host, "X-Inject: yes\r\n"));
  ASSERT_TRUE(agent.read_response(/*head_request=*/false));
  auto log = ::testing::internal::GetCapturedStderr();
  for (std::string count : {"3 injected values", "2 injected values", "1 injected value,"}) {
    EXPECT_NE(log.find("TR-5077: response from " + host + " carried " + count), std::string::npos)
        << log;
  }
  EXPECT_NE(log.find(" replaced by their references: Svc/key\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;

  // What went upstream asked for an uncoded answer; one connection served them all.
  for (const auto& sent : upstream_.requests()) {
    EXPECT_EQ(sent.header("Accept-Encoding"), "identity") << sent.target;
    EXPECT_EQ(sent.header("Authorization"), kWhole);
  }
  EXPECT_EQ(upstream_.accepted(), 1);

  // A HEAD keeps its length; an HTTP/1.0 agent gets a body delimited by the close.
  Agent head_agent(proxy_.port(), host, proxy_ca_);
  ASSERT_EQ(head_agent.handshake(), "ok");
  head_agent.send("HEAD /length HTTP/1.1\r\nHost: " + host + "\r\nX-Inject: yes\r\n\r\n");
  auto head = head_agent.read_response(/*head_request=*/true);
  ASSERT_TRUE(head) << head_agent.error;
  EXPECT_EQ((*head)["X-Echo"], kAgentWrote);
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(kQuotingBody.size()));
  Agent old_agent(proxy_.port(), host, proxy_ca_);
  ASSERT_EQ(old_agent.handshake(), "ok");
  old_agent.send("GET /length HTTP/1.0\r\nHost: " + host + "\r\nX-Inject: yes\r\n\r\n");
  auto whole = old_agent.read_all();
  EXPECT_TRUE(whole.ends_with("\r\n\r\n" + cleaned_body)) << whole;
  EXPECT_EQ(whole.find(kSecret), std::string::npos);
}

// A response that cannot be cleaned reaches the agent as a 502 of the proxy's own, nothing of
// it relayed: refused by its head (a coding the proxy cannot undo), or by a body that came
// whole with its head and fails to decode before any of it went out.
TEST_F(ResponseScrubTest, AResponseThatCannotBeScannedIsRefusedWhole) {
  struct Case {
    std::string path;
    std::string answer;  // the 502's body, also the log line's start
    std::string logged;  // how the log line ends
  };
  const std::vector<Case> cases = {
      {"/unknown", "TR-5076: response content coding 'x-custom' cannot be scanned for secrets\n",
       "; nothing of the response body was relayed"},
      {"/corrupt-gzip", "TR-5076: decode body: gzip: corrupt data (incorrect header check)\n",
       "; nothing of the response was relayed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string& host = host_;
    Agent agent(proxy_.port(), host, proxy_ca_);
    ASSERT_EQ(agent.handshake(), "ok");
    ::testing::internal::CaptureStderr();
    agent.send(get_request(c.path, host, "X-Inject: yes\r\n"));
    auto response = agent.read_response();
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response) << agent.error;
    EXPECT_EQ(response->result_int(), 502);
    EXPECT_EQ(response->body(), c.answer);
    auto line =
        c.answer.substr(0, c.answer.size() - 1) + ": upstream https://" + host + c.path + c.logged;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    // The tunnel goes on; the destination's connection, not pooled, does not.
    const auto accepted = upstream_.accepted();
    agent.send(get_request("/length", host));
    ASSERT_TRUE(agent.read_response()) << agent.error;
    EXPECT_EQ(upstream_.accepted(), accepted + 1);
  }
}

TEST_F(ResponseScrubTest, GrpcMessagesAreMaskedTrailersGetReferencesAndAMessageTooLargeIsCut) {
  const std::string& host = host_;
  Agent agent(proxy_.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  const std::string grpc_request =
      "POST /grpc HTTP/1.1\r\nHost: " + host +
      "\r\nX-Inject: yes\r\nContent-Type: application/grpc\r\nTE: trailers\r\n"
      "grpc-accept-encoding: gzip\r\nContent-Length: 5\r\n\r\n" +
      grpc_message(0, "");
  ::testing::internal::CaptureStderr();
  agent.send(grpc_request);
  auto response = agent.read_response();
  ASSERT_TRUE(response) << agent.error;
  EXPECT_EQ(response->body(), grpc_message(0, kGrpcMasked));
  EXPECT_EQ((*response)["grpc-message"], "no tarnvale://Svc/key");
  EXPECT_EQ(upstream_.requests().back().header("grpc-accept-encoding"), "identity");
  EXPECT_EQ(upstream_.requests().back().header("Accept-Encoding"), "identity");

  // The head has gone out when the message's prefix is read: the body is cut off there.
  Agent cut(proxy_.port(), host, proxy_ca_);
  ASSERT_EQ(cut.handshake(), "ok");
  cut.send(get_request("/grpc-oversized", host, "X-Inject: yes\r\n"));
  EXPECT_FALSE(cut.read_response());
  auto outcome = proxy_.outcome(0);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome,
            "TR-5076: decode body: a message of 5242880 bytes is over the limit of "
            "4194304 bytes");
  // The masked message and the trailer's reference are counted.
  EXPECT_NE(log.find("TR-5077: response from " + host + " carried 2 injected values"),
            std::string::npos)
      << log;
}

TEST_F(ResponseScrubTest, ResponsesToRequestsWithoutSecretsPassByteForByte) {
  const std::string& host = host_;
  Agent agent(proxy_.port(), host, proxy_ca_);
  ASSERT_EQ(agent.handshake(), "ok");
  for (std::string target : {"/length", "/gzip", "/unknown"}) {
    SCOPED_TRACE(target);
    agent.send(get_request(target, host, "Accept-Encoding: gzip\r\n"));
    auto response = agent.read_response();
    ASSERT_TRUE(response) << agent.error;
    auto expected = quoting_upstream(Received{"GET", target, {}, {}}).bytes;
    auto body_at = expected.find("\r\n\r\n") + 4;
    EXPECT_EQ(response->body(), expected.substr(body_at));
    EXPECT_EQ((*response)[http::field::content_length], std::to_string(expected.size() - body_at));
    EXPECT_FALSE(response->chunked());
  }
  EXPECT_EQ(upstream_.requests().front().header("Accept-Encoding"), "gzip");
}

// ResponseScrub on its own looks for the tunnel tests' secret and a key made only of
// characters a header name may hold.
constexpr std::string_view kNameSafeKey = "k3y-AbC.99_x";

std::vector<inject::InjectedValue> two_values() {
  std::vector<inject::InjectedValue> values;
  values.push_back({core::SecretBytes(core::as_bytes(kSecret)), "tarnvale://Svc/key", "Svc/key"});
  values.push_back(
      {core::SecretBytes(core::as_bytes(kNameSafeKey)), "tarnvale://Api/key", "Api/key"});
  return values;
}

// received_body: what the agent gets of `coded` once `scrub` has cleaned the head: the body
// fed in pieces as the relay feeds it (each piece starting empty), or the decoder's error.
std::expected<std::string, std::string> received_body(server::ResponseScrub& scrub,
                                                      std::string_view coded) {
  std::string out;
  std::string piece;
  for (std::size_t at = 0; at < coded.size(); at += 100) {
    scrub.receive(coded.substr(at, 100));
    for (;;) {
      piece.clear();
      auto more = scrub.next_piece(piece);
      if (!more) return std::unexpected(more.error());
      out += piece;
      if (!*more) break;
    }
  }
  if (auto ended = scrub.finish(out); !ended) return std::unexpected(ended.error());
  return out;
}

// coded_as: `body` coded with every coding the lines list, in the order listed.
std::string coded_as(const std::vector<std::string_view>& lines, std::string body) {
  for (auto line : lines) {
    for (auto coding : std::views::split(line, ',')) {
      body = encode_as(core::trim_white_space(std::string_view(coding)), body);
    }
  }
  return body;
}

using FieldLines = std::vector<std::pair<std::string, std::string>>;

FieldLines lines_of(const http::fields& fields) {
  FieldLines lines;
  for (const auto& field : fields) {
    lines.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return lines;
}

TEST(ResponseScrubHeadTest, CodingsSplitOverLinesAreAllUndoneOrTheResponseIsRefused) {
  struct Case {
    std::vector<std::string_view> lines;  // the Content-Encoding lines, in order
    std::string_view refused;             // the coding TR-5076 names; empty: decoded
  };
  const Case cases[] = {
      {{"identity", "gzip"}, ""},
      {{"gzip", "br"}, ""},
      {{"deflate", "identity", "zstd, gzip"}, ""},
      {{"gzip", "x-custom"}, "x-custom"},
      {{"gzip, br", "zstd", "deflate", "gzip"}, "gzip"},  // one more than kMaxContentCodings
  };
  const std::string plain = R"({"echo":"s3cr3t/value\"1","key":"k3y-AbC.99_x"})";
  const std::string cleaned = R"({"echo":"tarnvale://Svc/key","key":"tarnvale://Api/key"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    const auto coded = coded_as(c.lines, plain);
    http::response_header<> head;
    head.result(http::status::ok);
    for (auto line : c.lines) head.insert(http::field::content_encoding, line);
    head.insert(http::field::content_length, std::to_string(coded.size()));
    server::ResponseScrub scrub(two_values());
    auto head_cleaned = scrub.clean_head(head, /*has_body=*/true);
    if (!c.refused.empty()) {
      EXPECT_FALSE(head_cleaned.has_value());
      if (head_cleaned) continue;
      EXPECT_EQ(head_cleaned.error().code, common::codes::kResponseUnscannable);
      EXPECT_EQ(head_cleaned.error().detail, "response content coding '" + std::string(c.refused) +
                                                 "' cannot be scanned for secrets");
      EXPECT_EQ(head.count(http::field::content_encoding), c.lines.size());
      continue;
    }
    EXPECT_TRUE(head_cleaned.has_value()) << head_cleaned.error().detail;
    if (!head_cleaned) continue;
    EXPECT_EQ(head.count(http::field::content_encoding), 0u);
    EXPECT_EQ(head.count(http::field::content_length), 0u);
    auto body = received_body(scrub, coded);
    EXPECT_TRUE(body.has_value()) << body.error();
    EXPECT_TRUE(body.has_value() && *body == cleaned)
        << "the agent's body is not the decoded body, cleaned";
    EXPECT_EQ(scrub.replacements(), 2u);
  }
}

// A body many cleaned pieces long, plain or coded (a small coded piece decodes to many),
// comes through the relay whole and cleaned, in bounded writes.
TEST(ResponseScrubHeadTest, ABodyOfManyPiecesIsRelayedWholeAndCleaned) {
  std::string plain;
  std::string cleaned;
  while (plain.size() < 5 * server::kBulkPieceSize) {
    plain += std::string(5000, 'a') + std::string(kNameSafeKey);
    cleaned += std::string(5000, 'a') + "tarnvale://Api/key";
  }
  for (std::string_view coding : {"identity", "gzip"}) {
    SCOPED_TRACE(coding);
    const auto coded = coded_as({coding}, plain);
    http::response_header<> head;
    head.result(http::status::ok);
    head.insert(http::field::content_encoding, coding);
    server::ResponseScrub scrub(two_values());
    ASSERT_TRUE(scrub.clean_head(head, /*has_body=*/true));
    ChunkedSource source(coded, {server::kRelayPieceSize});
    Collected sink;
    std::vector<char> chunk(server::kRelayPieceSize);
    server::DeadlineBody deadline(server::BodyLimits{});
    auto relayed = run_to_completion(server::relay_body(source, sink, chunk, deadline, &scrub));
    ASSERT_TRUE(relayed) << relayed.error().text;
    EXPECT_TRUE(sink.joined() == cleaned) << "the relayed body is not the body, cleaned";
    EXPECT_TRUE(sink.ended);
    for (const auto& piece : sink.pieces) {
      EXPECT_LE(piece.size(), server::kBulkPieceSize + server::kCleanedPieceSize);
    }
  }
}

TEST(ResponseScrubHeadTest, TheMediaTypeChoosesReferencesOrSameLengthMasks) {
  const std::string secret(kSecret);
  const std::string mask(kSecret.size(), '*');
  const std::string text = "<" + secret + ">";
  const std::string referenced = "<tarnvale://Svc/key>";
  const std::string text_masked = "<" + mask + ">";
  struct Case {
    std::string_view content_type;  // empty: none
    std::string_view grpc_encoding;
    std::string body;
    std::string cleaned;
    std::uint64_t replaced = 1;
  };
  const Case cases[] = {
      {"application/json", "", text, referenced},
      {"", "", text, referenced},
      {"application/grpcx", "", text, referenced},  // not gRPC: no subtype
      {"application/x-protobuf", "", text, text_masked},
      {"Application/Protobuf; proto=svc.Reply", "", text, text_masked},
      {"application/grpc", "", grpc_message(0, kGrpcPayload), grpc_message(0, kGrpcMasked)},
      {"application/GRPC+proto ; x=1", "", grpc_message(0, text), grpc_message(0, text_masked)},
      {"application/grpc", "gzip", grpc_message(1, gzip(kGrpcPayload)),
       grpc_message(0, kGrpcMasked)},
      {"application/grpc-web+proto", "", grpc_message(0, text) + grpc_message(0x80, text),
       grpc_message(0, text_masked) + grpc_message(0x80, text_masked), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    http::response_header<> head;
    head.result(http::status::ok);
    if (!c.content_type.empty()) head.set(http::field::content_type, c.content_type);
    if (!c.grpc_encoding.empty()) head.set("grpc-encoding", c.grpc_encoding);
    server::ResponseScrub scrub(two_values());
    ASSERT_TRUE(scrub.clean_head(head, /*has_body=*/true).has_value());
    auto body = received_body(scrub, c.body);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_TRUE(*body == c.cleaned) << "the body is not cleaned as its media type says";
    EXPECT_EQ(scrub.replacements(), c.replaced);
  }
}

TEST(ResponseScrubHeadTest, AFieldWhoseNameCarriesAnInjectedValueIsDroppedAndCounted) {
  server::ResponseScrub scrub(two_values());
  http::response_header<> head;
  head.result(http::status::ok);
  head.insert("X-k3y-AbC.99_x", "the raw form in the name");
  head.insert("X-Echo-s3cr3t%2Fvalue%221", "the percent-encoded form in the name");
  head.insert("X-Kept", "k3y-AbC.99_x");
  head.insert(http::field::content_length, "4");
  ASSERT_TRUE(scrub.clean_head(head, /*has_body=*/false).has_value());
  const FieldLines kept_head = {{"X-Kept", "tarnvale://Api/key"}, {"Content-Length", "4"}};
  EXPECT_TRUE(lines_of(head) == kept_head) << "the head keeps only the fields named plainly";

  http::fields trailers;
  trailers.insert("X-Sum-k3y-AbC.99_x", "1");
  trailers.insert("X-Sum", "2");
  ASSERT_TRUE(scrub.clean_trailers(trailers).has_value());
  const FieldLines kept_trailers = {{"X-Sum", "2"}};
  EXPECT_TRUE(lines_of(trailers) == kept_trailers) << "the trailers keep only X-Sum";

  // Two names and a value in the head, a name in the trailers.
  EXPECT_EQ(scrub.replacements(), 4u);
  EXPECT_EQ(scrub.matched_names(), (std::vector<std::string>{"Svc/key", "Api/key"}));
}

}  // namespace
}  // namespace tarnvale::testing
