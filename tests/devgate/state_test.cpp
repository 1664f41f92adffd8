// The gate's state directory and enrollment: files and modes, reuse, refusal of a foreign
// directory, and enrollment texts that open with the core primitives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/noise/x25519.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/devgate/enroll.hpp"
#include "tools/devgate/gate_state.hpp"

namespace tarnvale::testing {
namespace {

using nlohmann::json;

// Checks a first init on disk, then a second one on the same directory, which must load what is
// there. Making new keys would cut off agents already enrolled.
TEST(GateState, InitWritesEveryFileWithItsModeAndIsReusedAfterwards) {
  TempDir dir;
  auto first = devgate::init_state(dir / "gate");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(list_dir(dir.path()), "gate\n");  // no temporary directory left behind
  // The private keys and the agents file, which holds each agent's key, are readable by the owner
  // alone. The public key, vault identifier and certificates may be read by others.
  struct Expect {
    const char* name;
    unsigned mode;
  } files[] = {{"gate-key", 0600},    {"gate-pubkey", 0644},  {"vault-id", 0644},
               {"ca-cert.pem", 0644}, {"tls-cert.pem", 0644}, {"tls-key.pem", 0600},
               {"agents", 0600}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(file_mode(dir / "gate" / f.name), f.mode);
  }
  EXPECT_EQ(file_mode(dir / "gate"), 0700u);
  // The published public key is the private key's.
  EXPECT_EQ(read_file(dir / "gate" / "gate-pubkey"),
            core::hex_encode(first->state.static_public()) + "\n");

  auto again = devgate::init_state(dir / "gate");
  ASSERT_TRUE(again) << again.error();
  // created tells the two outcomes apart; the calls succeed alike.
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->state.static_public(), first->state.static_public());
  EXPECT_EQ(again->state.vault_id, first->state.vault_id);
}

// A directory with unknown content must be refused without adding to it, and no temporary
// directory may remain beside it.
TEST(GateState, InitLeavesAForeignDirectoryAsItWas) {
  TempDir dir;
  std::filesystem::create_directory(dir / "gate");
  write_file(dir / "gate" / "notes.txt", "mine");
  auto outcome = devgate::init_state(dir / "gate");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("not empty"), std::string::npos) << outcome.error();
  EXPECT_EQ(list_dir(dir / "gate"), "notes.txt\n");
  EXPECT_EQ(list_dir(dir.path()), "gate\n");

  // An empty directory is taken over.
  std::filesystem::create_directory(dir / "empty");
  EXPECT_TRUE(devgate::init_state(dir / "empty"));
}

TEST(GateState, LoadRefusesDamagedKeysAndAgents) {
  TempDir dir;
  ASSERT_TRUE(devgate::init_state(dir / "gate"));
  auto gate = dir / "gate";
  std::filesystem::remove(gate / "vault-id");
  // 62 hex digits make 31 bytes. The characters are valid, so the length is what load_state must
  // refuse.
  write_file(gate / "vault-id", std::string(62, 'a') + "\n");
  EXPECT_FALSE(devgate::load_state(gate));

  std::filesystem::remove(gate / "agents");
  write_file(gate / "agents", std::string(32, 'a') + " " + std::string(32, 'b') + "\nxyz\n", 0600);
  auto agents = devgate::load_agents(gate);
  ASSERT_FALSE(agents);
  EXPECT_NE(agents.error().find("line 2"), std::string::npos) << agents.error();
}

// open_enrollment: the blob and key texts opened exactly as an enrolling client does.
json open_enrollment(const std::string& blob, std::string_view key_text) {
  // ASSERT macros need a function returning void, so the checks in this helper are EXPECT ones.
  auto key = core::base64url_decode(key_text);
  EXPECT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  auto sealed = core::base64url_decode(blob);
  EXPECT_TRUE(sealed);
  auto plain = core::aead_open(*key, *sealed);
  EXPECT_TRUE(plain);
  return json::parse(plain->text());
}

TEST(Enroll, BlobOpensWithTheKeyIntoTheEnrolledAgent) {
  TempDir dir;
  auto init = devgate::init_state(dir / "gate");
  ASSERT_TRUE(init);
  auto enrollment = devgate::enroll_agent(init->state, "127.0.0.1:8443");
  ASSERT_TRUE(enrollment) << enrollment.error();

  json blob = open_enrollment(enrollment->blob, enrollment->key_text.text());
  auto agents = devgate::load_agents(dir / "gate");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  const auto& agent = (*agents)[0];
  // Compares the whole object, so a missing or an additional member fails the test, while the
  // order of members does not matter. "pop" must be the host exactly as it was passed in.
  EXPECT_EQ(blob, json({{"agent_id", core::hex_encode(agent.agent_id)},
                        {"l2", core::hex_encode(agent.l2)},
                        {"vault_id", core::hex_encode(init->state.vault_id)},
                        {"pop", "127.0.0.1:8443"}}));
  EXPECT_EQ(agent.agent_id, enrollment->agent_id);

  // Each enrollment is a new agent under a new key.
  auto second = devgate::enroll_agent(init->state, "localhost:9000");
  ASSERT_TRUE(second);
  EXPECT_NE(second->agent_id, enrollment->agent_id);
  EXPECT_NE(second->key_text.text(), enrollment->key_text.text());
  // The second enrollment is added to the first and does not replace it.
  EXPECT_EQ(devgate::load_agents(dir / "gate")->size(), 2u);
}

TEST(Enroll, RefusedHostsRecordNoAgent) {
  TempDir dir;
  auto init = devgate::init_state(dir / "gate");
  ASSERT_TRUE(init);
  // Refused are an empty host, a path, a blank, a quote, a tab and 256 characters, which are valid
  // one by one but too many.
  for (std::string host : {std::string(), std::string("host/path"), std::string("a b"),
                           std::string("x\"y"), std::string("tab\t"), std::string(256, 'a')}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(devgate::enroll_agent(init->state, host));
  }
  // The host must be checked before the agent is recorded, or a refused call would leave an agent
  // nobody holds the key for.
  EXPECT_TRUE(devgate::load_agents(dir / "gate")->empty());
  for (const char* host : {"127.0.0.1:8443", "[::1]:8443", "gate.example.test", "my_host-1"}) {
    SCOPED_TRACE(host);
    // check_gate_host reports success as an empty string. The accepted forms include a bracketed
    // IPv6 address with a port and a name with an underscore.
    EXPECT_EQ(devgate::check_gate_host(host), "");
  }
}

}  // namespace
}  // namespace tarnvale::testing
