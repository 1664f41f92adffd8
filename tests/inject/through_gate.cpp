// Injection through the real vault client: GateClient and GateLookup against the
// development gate over HTTPS on loopback, with a tier-2 field sealed by the gate for this
// agent and opened by the proxy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "src/common/runtime.hpp"
#include "src/inject/header_value.hpp"
#include "src/inject/inject.hpp"
#include "src/vault/gate_client.hpp"
#include "src/vault/gate_lookup.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/devgate/server.hpp"

namespace tarnvale::inject {
namespace {

namespace asio = boost::asio;

constexpr const char* kVault = R"({"entries": [
  {"entry_id": "db", "title": "Database", "urls": ["127.0.0.1"],
   "fields": [{"label": "Password", "value": "sealed for the agent \u00e9", "tier": 2},
              {"label": "hw", "value": "never-sent", "tier": 3}]},
  {"entry_id": "api", "title": "Api", "urls": ["localhost"],
   "fields": [{"label": "token", "value": "url-matched-token", "tier": 2}]}
]})";

class ThroughGate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto outcome = devgate::init_state(dir.path() / "gate");
    ASSERT_TRUE(outcome) << outcome.error();
    auto entries = devgate::parse_vault(kVault);
    ASSERT_TRUE(entries) << entries.error();

    devgate::Agent agent{core::Bytes(16), core::SecretBytes(16)};
    core::random_bytes(agent.agent_id);
    core::random_bytes(agent.l2.span());
    ASSERT_TRUE(devgate::add_agent(dir.path() / "gate", agent));

    config.vault_id = outcome->state.vault_id;
    config.agent_id = agent.agent_id;
    config.l2 = agent.l2;
    config.l1 = core::SecretBytes(agent.l2.view().first(8));
    config.device_id = core::Bytes(16, 0x44);
    gate_key_hex = core::hex_encode(outcome->state.static_public());

    auto data = std::make_shared<devgate::GateData>(
        devgate::GateData{std::move(outcome->state), std::move(*entries)});
    auto started = devgate::GateServer::start(gate_io, gate_pool, data,
                                              {"127.0.0.1", 0, devgate::kConnectionTimeout});
    ASSERT_TRUE(started) << started.error();
    server = *started;
    config.vault_url = "https://" + server->gate_host();
    gate_thread = std::thread([this] { gate_io.run(); });
    ::setenv("SSL_CERT_FILE", (dir.path() / "gate" / devgate::kCaCertFile).c_str(), 1);

    auto client = vault::GateClient::create(config, gate_key_hex, runtime.blocking());
    ASSERT_TRUE(client) << client.error().detail;
    lookup = std::make_shared<const vault::GateLookup>(*client);
  }

  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    if (server) server->stop();
    work.reset();
    gate_io.stop();
    if (gate_thread.joinable()) gate_thread.join();
    gate_pool.join();
  }

  std::expected<Injected, common::ProxyError> run_injection(RequestHead& head,
                                                            std::string_view host,
                                                            std::string_view match_url) {
    return runtime.run(
        [&]() { return inject_credentials(head, nullptr, *lookup, host, match_url); });
  }

  testing::TempDir dir;
  core::LoadedConfig config;
  std::string gate_key_hex;
  asio::io_context gate_io;
  asio::executor_work_guard<asio::io_context::executor_type> work{gate_io.get_executor()};
  asio::thread_pool gate_pool{2};
  std::shared_ptr<devgate::GateServer> server;
  std::thread gate_thread;
  common::Runtime runtime;
  std::shared_ptr<const vault::VaultLookup> lookup;
};

RequestHead head_with(std::string_view name, std::string_view value) {
  RequestHead head;
  head.method(boost::beast::http::verb::get);
  head.target("/v1/items?x=1");
  head.insert(name, value);
  return head;
}

TEST_F(ThroughGate, ReferenceToASealedFieldIsOpenedAndInjected) {
  auto head = head_with("X-Db-Password", "pw=tarnvale://Database/password;");
  auto got = run_injection(head, "127.0.0.1", "https://127.0.0.1/v1/items");
  ASSERT_TRUE(got.has_value()) << got.error().code << ": " << got.error().detail;
  EXPECT_EQ(to_std(head["X-Db-Password"]), "pw=sealed for the agent \xc3\xa9;");
}

TEST_F(ThroughGate, UrlMatchOpensTheSealedTokenOfTheMatchingEntry) {
  auto head = head_with("Authorization", "Bearer agent-own");
  auto got = run_injection(head, "localhost", "https://localhost/v1/items");
  ASSERT_TRUE(got.has_value()) << got.error().code << ": " << got.error().detail;
  EXPECT_EQ(to_std(head["Authorization"]), "Bearer url-matched-token");
}

TEST_F(ThroughGate, RefusalsComeBackWithTheirCodes) {
  auto hw = head_with("X-Key", "tarnvale://Database/hw");
  auto got = run_injection(hw, "127.0.0.1", "https://127.0.0.1/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5035");

  auto elsewhere = head_with("X-Key", "tarnvale://Database/Password");
  got = run_injection(elsewhere, "localhost", "https://localhost/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5037");

  auto missing = head_with("X-Key", "tarnvale://Nobody/key");
  got = run_injection(missing, "127.0.0.1", "https://127.0.0.1/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5032");
}

}  // namespace
}  // namespace tarnvale::inject
