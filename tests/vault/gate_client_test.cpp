// The gate exchange over real HTTPS on loopback: what each kind of gate answer becomes.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "src/common/runtime.hpp"
#include "src/vault/gate_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::vault {
namespace {

using testing::http_response;
using testing::ReceivedRequest;

// The URL's double slash relies on the trimming that the GateUrl test checks. l1 repeats the byte
// that fills l2, so it equals the front of l2, the relation the development gate demands of a
// token.
core::LoadedConfig config_for(std::uint16_t port) {
  core::LoadedConfig config;
  config.vault_url = "https://127.0.0.1:" + std::to_string(port) + "//";
  config.vault_id = core::Bytes(32, 0x31);
  config.agent_id = core::Bytes(16, 0x32);
  config.l2 = core::SecretBytes(core::Bytes(16, 0x33));
  config.device_id = core::Bytes(16, 0x34);
  config.l1 = core::SecretBytes(core::Bytes(8, 0x33));
  return config;
}

// 32 bytes become 64 hex digits, the length parse_gate_public_key demands. Nothing here holds a
// private key for the result.
std::string random_gate_key_hex() {
  core::Bytes key(32);
  core::random_bytes(key);
  return core::hex_encode(key);
}

class GateClientTest : public ::testing::Test {
 protected:
  // Order matters: members are built as declared, and make_test_pki needs the path of `dir`, which
  // must therefore exist first.
  testing::TempDir dir;
  testing::TestPki pki = testing::make_test_pki(dir.path());
  common::Runtime runtime;

  // The client takes its trust from this variable, so it must be set before the test body
  // connects; TearDown clears it because the environment outlives the test.
  void SetUp() override { ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Builds a new client with a new random key on each call; a test that needs one client over
  // several calls, such as the session test below, creates its own.
  std::expected<nlohmann::json, common::ProxyError> call(
      testing::TestHttpsServer& server, std::chrono::milliseconds timeout = kGateTimeout) {
    auto client = GateClient::create(config_for(server.port()), random_gate_key_hex(),
                                     runtime.blocking(), timeout);
    EXPECT_TRUE(client.has_value());
    return runtime.run([&]() { return (*client)->gate_call("search.query", {{"q", "x"}}); });
  }
};

TEST_F(GateClientTest, PostsBase64OfMessageOneToTheGatePath) {
  // Declared before the server, so it outlives the handler that writes to it.
  ReceivedRequest seen;
  testing::TestHttpsServer server(pki, [&](const ReceivedRequest& r) {
    seen = r;
    return http_response("500 Internal Server Error", "");
  });
  auto result = call(server);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "TR-5050");
  EXPECT_EQ(result.error().detail, "gate refused handshake (HTTP 500)");
  EXPECT_TRUE(seen.head.starts_with("POST /gate HTTP/1.1\r\n")) << seen.head;
  EXPECT_NE(seen.head.find("Content-Type: text/plain\r\n"), std::string::npos);
  auto message1 = core::base64_decode(seen.body);
  ASSERT_TRUE(message1.has_value());
  EXPECT_GT(message1->size(), 96u);
}

TEST_F(GateClientTest, ReportsEachFaultyAnswer) {
  struct Case {
    const char* name;
    std::string response;
    // How far an answer gets decides its message. 1048576 is a multiple of 4, so that many 'A's
    // are valid base64 for 786432 zero bytes: the reply passes the size check and the decoding and
    // fails only on opening, while one byte more is refused by size. In "AAA*" the bad symbol is
    // '*', code 42, after three good ones, hence offset 3. The empty 204 is not refused for its
    // status and fails on opening too.
    std::string detail_prefix;
  } cases[] = {
      {"empty 204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       "TR-2047: open msg2: TarnvaleError { code: \"TR-0010\""},
      {"body of exactly the cap is read whole", http_response("200 OK", std::string(1048576, 'A')),
       "TR-2047: open msg2: TarnvaleError { code: \"TR-0003\""},
      {"one byte over the cap", http_response("200 OK", std::string(1048577, 'A')),
       "gate reply exceeds 1048576-byte cap"},
      {"not base64", http_response("200 OK", "AAA*\n"),
       "TR-2047: msg2 not base64: Invalid symbol 42, offset 3."},
      {"not UTF-8", http_response("200 OK", "AA\xff"),
       "reply not UTF-8: invalid utf-8 sequence from index 2"},
      {"redirect loop", http_response("307 Temporary Redirect", "", "Location: /gate\r\n"),
       "POST /gate: Number of redirects hit maximum amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request gets the same answer, so following the redirect to /gate meets another
    // redirect until the client's limit stops it.
    testing::TestHttpsServer server(pki, [&](const ReceivedRequest&) { return c.response; });
    auto result = call(server);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "TR-5050");
    EXPECT_TRUE(result.error().detail.starts_with(c.detail_prefix)) << result.error().detail;
  }
}

TEST_F(GateClientTest, SilentGateHitsTheDeadline) {
  // The handler gives no answer, so the call can end only by the client's timeout, here 300 ms in
  // place of kGateTimeout.
  testing::TestHttpsServer server(pki, [](const ReceivedRequest&) { return std::nullopt; });
  auto result = call(server, std::chrono::milliseconds(300));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().detail.starts_with("POST /gate: Timeout was reached"))
      << result.error().detail;
}

TEST_F(GateClientTest, UntrustedCertificateIsATransportFailure) {
  testing::TempDir other;
  // Both CAs carry the same name but have different keys, so issuer names alone would seem to
  // match; it is the signature that does not fit.
  auto other_pki = testing::make_test_pki(other.path());
  testing::TestHttpsServer server(
      other_pki, [](const ReceivedRequest&) { return http_response("200 OK", ""); });
  auto result = call(server);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().detail.starts_with("POST /gate: ")) << result.error().detail;
  // One accepted connection shows that the failure came after connecting, not from an unreachable
  // port, and that the client did not try again.
  EXPECT_EQ(server.accepted(), 1);
}

// The trust bundle is read once and shared, yet an edited bundle is read again: the gate
// that was trusted is refused after its CA leaves the file, and the other way round.
TEST_F(GateClientTest, EditedTrustBundleIsReadAgain) {
  testing::TempDir other;
  auto other_pki = testing::make_test_pki(other.path());
  auto bundle = dir.path() / "bundle.pem";
  // The note becomes a line ahead of the PEM block, which PEM readers skip, and changes the file's
  // content and length. Both streams close when the lambda returns, so the file is complete before
  // a client reads it.
  auto write_bundle = [&](const testing::TestPki& trusted, std::string_view note) {
    std::ifstream in(trusted.ca_cert);
    std::ofstream out(bundle, std::ios::trunc);
    out << note << "\n" << in.rdbuf();
  };
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  testing::TestHttpsServer server(
      pki, [](const ReceivedRequest&) { return http_response("500 Internal Server Error", ""); });
  struct Step {
    const testing::TestPki& trusted;
    std::string_view note;
    bool handshake_passes;
  };
  const Step steps[] = {{pki, "first", true},
                        {pki, "first", true},
                        {other_pki, "second bundle", false},
                        {pki, "third bundle, longer", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.note);
    write_bundle(step.trusted, step.note);
    auto result = call(server);
    ASSERT_FALSE(result.has_value());
    // Each step ends in an error, so success is read from its text: an HTTP 500 can arrive only
    // once the TLS handshake has gone through.
    bool passed = result.error().detail == "gate refused handshake (HTTP 500)";
    EXPECT_EQ(passed, step.handshake_passes) << result.error().detail;
  }
}

// One client across bundle edits: a session made under the old bundle is never offered
// under the new one, so a gate whose CA left the bundle is refused although a resumable
// session to it exists; trusted again, it gets a full handshake first.
TEST_F(GateClientTest, AnEditedBundleRetiresTheSessionsMadeUnderTheOldOne) {
  testing::TempDir other;
  auto other_pki = testing::make_test_pki(other.path());
  auto bundle = dir.path() / "bundle.pem";
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  testing::TestHttpsServer server(
      pki, [](const ReceivedRequest&) { return http_response("500 Internal Server Error", ""); });
  auto client =
      GateClient::create(config_for(server.port()), random_gate_key_hex(), runtime.blocking());
  ASSERT_TRUE(client.has_value());
  struct Step {
    const testing::TestPki& trusted;
    std::string_view note;
    bool handshake_passes;
    GateTls::Handshakes after;  // of the context in use after the step
  };
  // The counts belong to the context in use, so a new bundle starts them at zero: {1, 0} after a
  // full handshake, {1, 1} once the next call resumes, {0, 0} when the new context refuses the
  // gate, then {1, 0} and {1, 1} again.
  const Step steps[] = {{pki, "first", true, {1, 0}},
                        {pki, "first", true, {1, 1}},
                        {other_pki, "second bundle", false, {0, 0}},
                        {pki, "third bundle, longer", true, {1, 0}},
                        {pki, "third bundle, longer", true, {1, 1}}};
  std::string_view written;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.note);
    if (step.note != written) {  // rewriting the same bundle would count as an edit
      std::ifstream in(step.trusted.ca_cert);
      // The temporary stream closes at the end of this statement, so the bundle is fully written
      // before the call.
      std::ofstream(bundle, std::ios::trunc) << step.note << "\n" << in.rdbuf();
      written = step.note;
    }
    auto result = runtime.run([&]() { return (*client)->gate_call("search.query", {{"q", "x"}}); });
    ASSERT_FALSE(result.has_value());
    bool passed = result.error().detail == "gate refused handshake (HTTP 500)";
    EXPECT_EQ(passed, step.handshake_passes) << result.error().detail;
    auto seen = (*client)->tls().handshakes();
    EXPECT_EQ(seen.full, step.after.full);
    EXPECT_EQ(seen.resumed, step.after.resumed);
  }
}

TEST(GatePublicKey, SettingMustBe32BytesOfHex) {
  EXPECT_TRUE(parse_gate_public_key(std::string(64, 'a')).has_value());
  EXPECT_TRUE(parse_gate_public_key(std::string(64, 'A')).has_value());
  // 63 good digits and a 'g' have the right length but fail as hex; the 62 digits below are valid
  // hex for 31 bytes, one too few, and get a different message.
  auto not_hex = parse_gate_public_key(std::string(63, 'a') + "g");
  ASSERT_FALSE(not_hex.has_value());
  EXPECT_EQ(display(not_hex.error()), "TR-5002: gate pubkey not hex");
  auto short_key = parse_gate_public_key(std::string(62, 'a'));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(display(short_key.error()), "TR-5002: gate pubkey not 32 bytes");
  auto placeholder = parse_gate_public_key(std::string(64, '0'));
  ASSERT_FALSE(placeholder.has_value());
  EXPECT_EQ(display(placeholder.error()),
            "TR-5002: gate pubkey is the all-zero placeholder; set TARNVALE_PROXY_GATE_PUBKEY");
}

TEST(GateUrl, DropsTrailingSlashes) {
  EXPECT_EQ(gate_url_for("https://vault.example"), "https://vault.example/gate");
  EXPECT_EQ(gate_url_for("https://vault.example/"), "https://vault.example/gate");
  EXPECT_EQ(gate_url_for("https://vault.example//"), "https://vault.example/gate");
}

}  // namespace
}  // namespace tarnvale::vault
