// The gate end to end: a real initiator (agent token, request record, IK handshake) over
// real HTTPS against the server, trusting only the gate's own CA.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/token.hpp"
#include "src/common/runtime.hpp"
#include "src/vault/gate_client.hpp"
#include "tests/devgate/gate_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tools/devgate/server.hpp"

namespace tarnvale::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kVault = R"({"entries": [
  {"entry_id": "api", "title": "Demo API", "type": "api_key",
   "urls": ["https://127.0.0.1:8443/v1", "localhost"],
   "fields": [{"label": "token", "value": "tier-one-token"}]},
  {"entry_id": "login", "title": "Demo login", "urls": ["127.0.0.1"],
   "fields": [{"label": "user", "value": "demo"},
              {"label": "Password", "value": "sealed per agent \u00e9", "tier": 2},
              {"label": "hw", "value": "stored-as-is", "tier": 3}]},
  {"entry_id": "other", "title": "Other", "urls": ["*.example.com"],
   "fields": [{"label": "token", "value": "elsewhere"}]}
]})";

// Each test gets its own state directory, one enrolled agent and a running gate. The gate's I/O
// runs on io_thread with a pool of two threads beside it, so the test body can make blocking calls
// from its own thread.
class GateTest : public ::testing::Test {
 protected:
  // The order matters: enroll() loads the state from disk, so init_state has to come first. The
  // state and the vault are moved into data, and outcome and vault are not used after that.
  void SetUp() override {
    auto outcome = devgate::init_state(dir / "gate");
    ASSERT_TRUE(outcome) << outcome.error();
    auto vault = devgate::parse_vault(kVault);
    ASSERT_TRUE(vault) << vault.error();
    agent = enroll();
    data = std::make_shared<devgate::GateData>(
        devgate::GateData{std::move(outcome->state), std::move(*vault)});
    start_server(devgate::ServeOptions{"127.0.0.1", 0, devgate::kConnectionTimeout});
  }

  // Call this once per test, since assigning to a std::thread that is still joinable terminates
  // the process. A failed ASSERT returns from this helper alone, before the thread is started.
  void start_server(const devgate::ServeOptions& options) {
    auto started = devgate::GateServer::start(io, pool, data, options);
    ASSERT_TRUE(started) << started.error();
    server = *started;
    url = "https://" + server->gate_host() + "/gate";
    io_thread = std::thread([this] { io.run(); });
  }

  // Stops the gate first, then releases the work guard and stops io so that run() returns and the
  // thread can be joined. The joinable check covers a SetUp that failed before the thread existed;
  // destroying an unjoined thread would terminate the process.
  void TearDown() override {
    if (server) server->stop();
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    pool.join();
  }

  // enroll: a new agent recorded in the state, as the test's initiator knows it.
  AgentIdentity enroll() {
    // Goes through the directory and not through data, so a running gate is not told directly
    // about the new agent.
    auto state = devgate::load_state(dir / "gate");
    devgate::Agent record{core::Bytes(16), core::SecretBytes(16)};
    core::random_bytes(record.agent_id);
    core::random_bytes(record.l2.span());
    EXPECT_TRUE(devgate::add_agent(dir / "gate", record));
    // The key is copied out into plain bytes so that tests can flip bits in it and mint tokens
    // with it.
    return {state->vault_id, record.agent_id,
            core::Bytes(record.l2.view().begin(), record.l2.view().end())};
  }

  ExchangeResult call(const std::string& token, const std::string& action,
                      const std::optional<json>& content) {
    return exchange(url, dir / "gate" / devgate::kCaCertFile, data->state.static_public(), token,
                    action, content);
  }

  // ok_result: the result of a successful call, failing the test otherwise.
  json ok_result(const std::string& action, const json& content) {
    // Each call mints a new token for the current agent, so replacing agent in a test changes who
    // is calling.
    auto result = call(mint_token(agent), action, content);
    EXPECT_TRUE(result.reply) << result.failure << " " << result.http.curl_error;
    // EXPECT does not stop the function, so a missing reply must return before it is dereferenced.
    // The caller then sees a JSON null.
    if (!result.reply) return nullptr;
    EXPECT_TRUE(result.reply->ok) << (result.reply->error ? result.reply->error->message : "");
    return result.reply->result.value_or(nullptr);
  }

  // Members are destroyed in reverse order, so the directory outlives the server and the data that
  // refer to it.
  TempDir dir;
  AgentIdentity agent;
  std::shared_ptr<devgate::GateData> data;
  asio::io_context io;
  // Keeps io.run() from returning while the gate has no handler pending. It is declared after io
  // because it takes its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool{2};
  std::shared_ptr<devgate::GateServer> server;
  std::thread io_thread;
  std::string url;
};

// Keeps the order of the list. A JSON null, as ok_result returns on failure, iterates as empty and
// gives no ids.
std::vector<std::string> entry_ids(const json& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry.at("entry_id").get<std::string>());
  return ids;
}

TEST_F(GateTest, SearchQueryFindsTheExactTitleAndSealsTier2ForTheAgent) {
  json result = ok_result("search.query", {{"q", "Demo login"}, {"exact", true}});
  ASSERT_EQ(entry_ids(result), std::vector<std::string>{"login"});
  const json& fields = result[0].at("data").at("fields");
  ASSERT_EQ(fields.size(), 3u);
  // The vault text gives this field no tier; the answer spells out tier 1.
  EXPECT_EQ(fields[0], json({{"label", "user"}, {"value", "demo"}, {"tier", 1}}));
  EXPECT_EQ(fields[2].at("value"), "stored-as-is");

  // The tier-2 value opens with the agent's field key for the label exactly as stored.
  std::string sealed = fields[1].at("value").get<std::string>();
  auto opened = core::decrypt_field(agent.l2, "Password", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), "sealed per agent \u00e9");
  // The label takes part in the decryption: "password" instead of "Password" must not open the
  // value.
  EXPECT_FALSE(core::decrypt_field(agent.l2, "password", sealed));

  // Exact means exact: no case folding, no substrings.
  for (const char* q : {"demo login", "Demo", "Demo login "}) {
    SCOPED_TRACE(q);
    // Finding nothing is a successful call with an empty array, not an error.
    EXPECT_EQ(ok_result("search.query", {{"q", q}, {"exact", true}}), json::array());
  }
}

TEST_F(GateTest, ExtMatchReturnsTheEntriesBoundToTheUrlHost) {
  // The first row uses port 9999 although the entry says 8443, so the port plays no part in the
  // match. Host case is ignored, and the wildcard covers two labels in front of example.com. A
  // host that merely contains example.com does not match, and text that is no URL gives an empty
  // list, not an error.
  struct Case {
    const char* url;
    std::vector<std::string> ids;
  } cases[] = {
      {"https://127.0.0.1:9999/any/path?q=1", {"api", "login"}},
      {"https://LOCALHOST/x", {"api"}},
      {"https://a.b.example.com/", {"other"}},
      {"https://example.com.evil.test/", {}},
      {"not a url with a host?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(entry_ids(ok_result("ext.match", {{"url", c.url}})), c.ids);
  }
}

TEST_F(GateTest, PingAnswersAndAgentsEnrolledWhileServingAreKnown) {
  EXPECT_EQ(ok_result("system.ping", nullptr), "pong");
  // This agent is recorded after the gate has started, so the second ping passes only if the gate
  // picks up the addition while running.
  agent = enroll();
  EXPECT_EQ(ok_result("system.ping", nullptr), "pong");
}

TEST_F(GateTest, RejectedTokensAndRequestsGetAnErrorReply) {
  // Flipping the lowest bit is sure to change the byte, whatever random value it has. Tokens for
  // these identities are minted after the change, so they are well formed and must be refused for
  // the identity or key they carry.
  AgentIdentity other_vault = agent;
  other_vault.vault_id[0] ^= 1;
  AgentIdentity unknown = agent;
  unknown.agent_id[5] ^= 1;
  AgentIdentity wrong_key = agent;
  wrong_key.l2[0] ^= 1;
  std::string bad_checksum = mint_token(agent);
  // Swaps in 'B' for 'A' and 'A' for anything else, so the character differs from the minted one
  // in any case. Position 120 and position 60 below must both lead to the checksum error.
  bad_checksum[120] = bad_checksum[120] == 'A' ? 'B' : 'A';
  std::string bad_body = mint_token(agent);
  bad_body[60] = bad_body[60] == 'A' ? 'B' : 'A';

  // An empty message means that only the code is compared.
  struct Case {
    const char* name;
    std::string token;
    std::string action;
    json content;
    std::string code;
    std::string message;
  } cases[] = {
      {"wrong vault", mint_token(other_vault), "system.ping", nullptr, "TOKEN_REJECTED",
       "token vault identifier"},
      {"bad checksum", bad_checksum, "system.ping", nullptr, "TOKEN_REJECTED", "token checksum"},
      {"altered body", bad_body, "system.ping", nullptr, "TOKEN_REJECTED", "token checksum"},
      {"short token", "trt_abc", "system.ping", nullptr, "TOKEN_REJECTED", "token format"},
      {"unknown agent", mint_token(unknown), "system.ping", nullptr, "UNKNOWN_AGENT", ""},
      {"L1 of another key", mint_token(wrong_key), "system.ping", nullptr, "TOKEN_REJECTED", ""},
      {"unserved action", mint_token(agent), "entry.list", nullptr, "UNSUPPORTED_ACTION", ""},
      {"search without q", mint_token(agent), "search.query", json::object(), "BAD_ARGUMENTS", ""},
      {"inexact search",
       mint_token(agent),
       "search.query",
       {{"q", "Demo API"}},
       "BAD_ARGUMENTS",
       ""},
      {"match without url", mint_token(agent), "ext.match", {{"uri", "x"}}, "BAD_ARGUMENTS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        call(c.token, c.action, c.content.is_null() ? std::nullopt : std::optional(c.content));
    // A refusal still comes as a full reply: exchange() stops at a status other than 200, so the
    // error must travel inside the handshake's second message.
    ASSERT_TRUE(result.reply) << result.failure;
    EXPECT_FALSE(result.reply->ok);
    ASSERT_TRUE(result.reply->error);
    EXPECT_EQ(result.reply->error->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(result.reply->error->message, c.message);
    }
    EXPECT_FALSE(result.reply->result);
  }
}

// These requests are posted raw, without a valid handshake, so the refusal shows as an HTTP status
// and not as a decoded reply.
TEST_F(GateTest, HttpLevelRefusals) {
  auto ca = dir / "gate" / devgate::kCaCertFile;
  std::string base = "https://" + server->gate_host();
  // The second row is valid base64 of 120 equal bytes, so it passes the decoding that stops the
  // first and fails later, with the same 400. The last body is one byte over the limit, the
  // smallest that must be refused.
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    long status;
  } cases[] = {
      {"not base64", base + "/gate", "not base64!", 400},
      {"message 1 of another key", base + "/gate", core::base64_encode(core::Bytes(120, 7)), 400},
      {"other path", base + "/other", "AAAA", 404},
      {"body over the cap", base + "/gate", std::string(devgate::kBodyLimit + 1, 'A'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(https_post(c.url, c.body, ca).status, c.status);
  }
  // The certificate also carries the other loopback names.
  auto port = std::to_string(server->endpoint().port());
  // The 404 shows that the TLS connection was accepted under this name; a certificate mismatch
  // would fail the transfer and leave status 0.
  EXPECT_EQ(https_post("https://localhost:" + port + "/x", "", ca).status, 404);
}

TEST_F(GateTest, AnIdleConnectionIsClosedAtItsDeadline) {
  // A second gate on the same io and pool, which io_thread is already running, with a deadline of
  // 200 ms so the test need not wait for the usual one.
  auto quick =
      devgate::GateServer::start(io, pool, data, {"127.0.0.1", 0, std::chrono::milliseconds(200)});
  ASSERT_TRUE(quick) << quick.error();
  asio::io_context client_io;
  asio::ip::tcp::socket socket(client_io);
  socket.connect((*quick)->endpoint());
  // A guard against a server that never closes: the read gives up after 10 s with EAGAIN.
  timeval guard{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char byte = 0;
  boost::system::error_code ec;
  // Nothing has been sent, not even the start of a TLS handshake, so the deadline must cover a
  // connection from the moment it is accepted. Either an orderly close or a reset will do.
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  (*quick)->stop();
}

// The proxy's own vault client against the gate: GateClient::gate_call over real HTTPS,
// directly or through a front on another port that redirects to the gate or relays its
// answers. The client trusts the gate's CA and the front's through SSL_CERT_FILE.
class GateCallTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would go on with no gate.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir / "front");
    front_pki = make_test_pki(dir / "front");
    // PEM certificates can simply be joined, so one file holds both roots. The variable is set
    // before a test creates its first client.
    write_file(dir / "trust.pem",
               read_file(front_pki.ca_cert) + read_file(dir / "gate" / devgate::kCaCertFile));
    ::setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
  }

  // The variable would otherwise outlive the test and point later ones in the same process at a
  // deleted directory.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    GateTest::TearDown();
  }

  // client_for: the proxy's gate client for `who`, as serve builds it.
  std::expected<std::shared_ptr<const vault::GateClient>, common::ProxyError> client_for(
      const AgentIdentity& who, const std::string& vault_url) {
    core::LoadedConfig config;
    config.vault_url = vault_url;
    config.vault_id = who.vault_id;
    config.agent_id = who.agent_id;
    config.l2 = core::SecretBytes(who.l2);
    // l1 is the first 8 bytes of l2. A test that flips a bit in l2[0] therefore changes l1 too,
    // which is how the wrong-key case gets refused.
    config.l1 = core::SecretBytes(core::ByteView(who.l2).first(8));
    config.device_id = core::Bytes(16, 0x44);
    auto client = vault::GateClient::create(config, core::hex_encode(data->state.static_public()),
                                            runtime.blocking());
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // client that was created.
    EXPECT_TRUE(client) << client.error().detail;
    return client;
  }

  std::expected<json, common::ProxyError> gate_call(const AgentIdentity& who,
                                                    const std::string& vault_url,
                                                    const std::string& action, const json& args) {
    // Creates a new client for each call, so no TLS session carries over between cases.
    auto client = client_for(who, vault_url);
    if (!client) return std::unexpected(client.error());
    // run() hands back the finished result, so the references captured by the lambda stay valid
    // for the whole call.
    return runtime.run([&]() { return (*client)->gate_call(action, args); });
  }

  // relay: the gate's answer to a request the front received, as the front sends it on
  // with `before` and `after` around the body.
  std::string relay(const ReceivedRequest& request, const std::string& before = "",
                    const std::string& after = "") {
    // The front passes the base64 body on as it is. It holds no gate key and takes no part in the
    // handshake.
    auto answer = https_post(url, request.body, dir / "gate" / devgate::kCaCertFile);
    // Without a 200 there is no answer to relay. The 502 makes the caller's exchange fail visibly
    // instead of handing it an error body.
    if (answer.status != 200) return http_response("502 Bad Gateway", answer.curl_error);
    return http_response("200 OK", before + answer.body + after);
  }

  TestPki front_pki;
  common::Runtime runtime;
};

TEST_F(GateCallTest, VaultRefusalsReachTheCallerWithTheVaultsCodeAndMessage) {
  AgentIdentity unknown = agent;
  unknown.agent_id[5] ^= 1;
  AgentIdentity other_vault = agent;
  other_vault.vault_id[0] ^= 1;
  AgentIdentity wrong_key = agent;
  wrong_key.l2[0] ^= 1;
  // who is a reference, so the altered identities above must outlive the table. The details are
  // compared in full, so a change in the gate's wording has to be repeated here.
  struct Case {
    const char* name;
    const AgentIdentity& who;
    std::string action;
    json args;
    std::string detail;
  } cases[] = {
      {"unserved action", agent, "entry.list", nullptr,
       "TR-2047: gate error UNSUPPORTED_ACTION: action \"entry.list\" is not served by the "
       "development gate"},
      {"inexact search",
       agent,
       "search.query",
       {{"q", "Demo login"}},
       "TR-2047: gate error BAD_ARGUMENTS: only exact title search (\"exact\": true) is served"},
      {"unknown agent", unknown, "system.ping", nullptr,
       "TR-2047: gate error UNKNOWN_AGENT: agent is not enrolled at this gate"},
      {"other vault", other_vault, "system.ping", nullptr,
       "TR-2047: gate error TOKEN_REJECTED: token vault identifier"},
      {"L1 of another key", wrong_key, "system.ping", nullptr,
       "TR-2047: gate error TOKEN_REJECTED: token key does not match the agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = gate_call(c.who, "https://" + server->gate_host(), c.action, c.args);
    ASSERT_FALSE(result.has_value()) << result->dump();
    // The code is the same for each refusal; the gate's own code and message appear in the detail.
    EXPECT_EQ(result.error().code, "TR-5050");
    EXPECT_EQ(result.error().detail, c.detail);
  }
  // The same client set-up with the enrolled agent gets its answer.
  EXPECT_EQ(gate_call(agent, "https://" + server->gate_host() + "/", "system.ping", nullptr),
            json("pong"));
}

TEST_F(GateCallTest, RedirectsAreFollowedAndBlanksAroundTheAnswerTolerated) {
  const std::string gate_url = url;
  // request_lines is what the front should receive. The 307 row lists two requests because the
  // redirect leads back to the front, while the 308 row lists one, since the second request goes
  // straight to the gate. Both statuses oblige the client to repeat the POST with its body.
  struct Case {
    const char* name;
    TestHttpsServer::Handler front;
    std::vector<std::string> request_lines;  // what the front saw, in order
  } cases[] = {
      {"trailing line break",
       [&](const ReceivedRequest& r) { return relay(r, "", "\n"); },
       {"POST /gate HTTP/1.1"}},
      {"blanks and CRLF around",
       [&](const ReceivedRequest& r) { return relay(r, " \t\r\n", " \r\n"); },
       {"POST /gate HTTP/1.1"}},
      {"307 to another path of the front",
       [&](const ReceivedRequest& r) -> std::optional<std::string> {
         // The blank after the path ends the match there. The second request, for /v2/gate, does
         // not match and is relayed.
         if (r.head.starts_with("POST /gate ")) {
           return http_response("307 Temporary Redirect", "", "Location: /v2/gate\r\n");
         }
         return relay(r, "", "\r\n");
       },
       {"POST /gate HTTP/1.1", "POST /v2/gate HTTP/1.1"}},
      {"308 to the gate on another port",
       [&](const ReceivedRequest&) -> std::optional<std::string> {
         return http_response("308 Permanent Redirect", "moved", "Location: " + gate_url + "\r\n");
       },
       {"POST /gate HTTP/1.1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are declared before the front, so they are destroyed after it and its handler cannot
    // touch them once they are gone.
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    TestHttpsServer front(front_pki, [&](const ReceivedRequest& r) {
      {
        // The inner block releases the lock before c.front runs, because that may make a blocking
        // HTTPS call to the gate.
        std::lock_guard lock(seen_mutex);
        seen.push_back(r.head.substr(0, r.head.find("\r\n")));
      }
      return c.front(r);
    });
    auto result = gate_call(agent, "https://127.0.0.1:" + std::to_string(front.port()),
                            "search.query", {{"q", "Demo login"}, {"exact", true}});
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(entry_ids(*result), std::vector<std::string>{"login"});
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, c.request_lines);
  }
}

// One gate client keeps its gate's TLS session: the next exchanges resume it instead of
// verifying the gate's chain again. A gate that cannot resume it (restarted on the same
// port, so with new ticket keys) gets a full handshake and answers as before.
TEST_F(GateCallTest, LaterExchangesResumeTheSessionAndARestartedGateStillAnswers) {
  // One client serves the whole test, because the session to resume belongs to it; gate_call would
  // create a new one each time.
  auto client = client_for(agent, "https://" + server->gate_host());
  ASSERT_TRUE(client);
  auto ping = [&] {
    return runtime.run([&]() { return (*client)->gate_call("system.ping", nullptr); });
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ping(), json("pong"));
  auto seen = (*client)->tls().handshakes();
  // Of three pings the first makes the full handshake and the next two resume its session.
  EXPECT_EQ(seen.full, 1u);
  EXPECT_EQ(seen.resumed, 2u);

  // Read before the stop, because the new gate must listen at the address the client already uses.
  auto port = server->endpoint().port();
  server->stop();
  std::shared_ptr<devgate::GateServer> restarted;
  // The old listener closes on the gate's I/O thread; bind again once the port is free.
  for (int attempt = 0; attempt < 200 && !restarted; ++attempt) {
    // Makes up to 200 attempts with 10 ms between them, about 2 s of waiting, before the ASSERT
    // below gives up.
    auto started = devgate::GateServer::start(io, pool, data,
                                              {"127.0.0.1", port, devgate::kConnectionTimeout});
    if (started) {
      restarted = *started;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(restarted);
  // TearDown stops whatever server points to, so it has to be the new gate.
  server = restarted;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ping(), json("pong"));
  seen = (*client)->tls().handshakes();
  // The first ping after the restart raises full from 1 to 2, and the second resumes the new
  // session, raising resumed from 2 to 3.
  EXPECT_EQ(seen.full, 2u);
  EXPECT_EQ(seen.resumed, 3u);
}

TEST(GateServerStart, RefusesAddressesOffLoopback) {
  TempDir dir;
  auto state = devgate::init_state(dir / "gate");
  ASSERT_TRUE(state);
  auto data = std::make_shared<devgate::GateData>(devgate::GateData{std::move(state->state), {}});
  asio::io_context io;
  asio::thread_pool pool{1};
  // Covers the IPv4 and IPv6 wildcards, an outside address and a name. "localhost" is refused too:
  // the address must be numeric. No thread runs io here, so start() has to refuse before any
  // handler runs.
  for (const char* address : {"0.0.0.0", "192.0.2.1", "::", "localhost"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(
        devgate::GateServer::start(io, pool, data, {address, 0, devgate::kConnectionTimeout}));
  }
  pool.join();
}

}  // namespace
}  // namespace tarnvale::testing
