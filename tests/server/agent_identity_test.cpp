// The proxy credential as the seed's or a named agent's, and the use policy of a named
// agent's request: its texts, and paths that try to step around a prefix.

#include <gtest/gtest.h>

#include <string>

#include "libs/core/codec.hpp"
#include "src/agents/policy.hpp"
#include "src/server/agent_identity.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

// The seed's credential is derived from this through expected_proxy_credential, while the named
// agent's token sits in the table itself.
const std::string kSeedToken = "seed-token";
// Sixty-four characters long, as is the run of 'd' used as a wrong token below, so that case
// differs in content and not in length.
const std::string kCiToken(64, 'c');

// Returns an optional so that a table row can also hold std::nullopt, which stands for a request
// that carried no credential.
std::optional<core::SecretBytes> presented(std::string_view value) {
  return core::SecretBytes(core::as_bytes(value));
}

std::string basic(std::string_view pair) {
  return "Basic " + core::base64_encode(core::as_bytes(pair));
}

// Builds a table whose one agent is ci-bot. Each rule text is parsed and dereferenced without a
// check, so callers must pass texts that parse.
std::shared_ptr<const agents::AgentTable> table_with_ci_bot(std::vector<std::string> rules) {
  agents::AgentList list;
  list.push_back({"ci-bot", core::SecretBytes(core::as_bytes(kCiToken)), {}});
  for (const auto& rule : rules) list.back().rules.push_back(*agents::parse_rule(rule));
  return std::make_shared<const agents::AgentTable>(std::move(list));
}

// `agent` is set when the token fits the name; `named` reports a known name whose token did not
// fit. So ci-bot with 64 times 'd' gives an empty agent and "ci-bot" as named, while the unknown
// "nobody" leaves both empty. The scheme matches in lower case too, and a colon after the token
// counts as part of it, which makes it wrong.
TEST(ProxyIdentityTest, ACredentialProvesTheSeedOrOneNamedAgentOrNone) {
  const auto table = table_with_ci_bot({});
  const auto seed = expected_proxy_credential(core::as_bytes(kSeedToken));
  const struct {
    std::optional<core::SecretBytes> credential;
    std::string agent, named;
  } cases[] = {
      {presented(seed.text()), "tarnvale", ""},
      {presented(basic("ci-bot:" + kCiToken)), "ci-bot", ""},
      {presented("basic " + core::base64_encode(core::as_bytes("ci-bot:" + kCiToken))), "ci-bot",
       ""},
      {presented(basic("ci-bot:" + kCiToken + ":")), "", "ci-bot"},
      {presented(basic("ci-bot:" + std::string(64, 'd'))), "", "ci-bot"},
      {presented(basic("tarnvale:" + kCiToken)), "", "tarnvale"},
      {presented(basic("nobody:" + kCiToken)), "", ""},
      {presented(basic(kCiToken)), "", ""},
      {presented("Bearer " + kCiToken), "", ""},
      {presented("Basic " + kCiToken), "", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential ? std::string(c.credential->text()) : "(none)");
    auto identity = authenticate_proxy_credential(c.credential, seed, *table);
    EXPECT_EQ(identity.agent, c.agent);
    EXPECT_EQ(identity.named, c.named);
  }
}

// One rule must cover title, method and path together. "/repos/../user/keys" begins with the
// allowed "/repos/" and is still refused, as are its percent-encoded form and a path with a space,
// so a plain prefix comparison would not pass these cases. The texts are compared whole, which
// also fixes the path being quoted as it was sent.
TEST(AgentUseTest, RefusalsNameTheAgentTheTitleAndWhatWasRefused) {
  const auto table = table_with_ci_bot(
      {R"({"titles": ["GitHub*"], "methods": ["GET", "HEAD"], "paths": ["/repos/"]})"});
  const struct {
    std::string_view method, path, title;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"GET", "/repos/acme/tool", "GitHub", ""},
      {"HEAD", "/repos/", "GitHub Readonly", ""},
      {"GET", "/repos/acme/tool", "Slack",
       "agent 'ci-bot' may not use 'Slack': no rule of the agent names this title"},
      {"DELETE", "/repos/acme/tool", "GitHub",
       "agent 'ci-bot' may not use 'GitHub' for a DELETE request"},
      {"GET", "/user/keys", "GitHub",
       "agent 'ci-bot' may not use 'GitHub' for the path /user/keys"},
      {"GET", "/repos/../user/keys", "GitHub",
       "agent 'ci-bot' may not use 'GitHub' for the path /repos/../user/keys"},
      {"GET", "/repos/%2e%2e/user", "GitHub",
       "agent 'ci-bot' may not use 'GitHub' for the path /repos/%2e%2e/user"},
      {"GET", "/repos/a b", "GitHub",
       "agent 'ci-bot' may not use 'GitHub' for the path /repos/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " " + std::string(c.title));
    // The policy is built per request from method and path; the title comes later, as the argument
    // of allows.
    const AgentUse use(table, "ci-bot", c.method, c.path);
    auto allowed = use.allows(c.title);
    if (c.refusal.empty()) {
      EXPECT_TRUE(allowed);
      continue;
    }
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().code, common::codes::kAgentPolicyRefused);
    EXPECT_EQ(allowed.error().detail, c.refusal);
  }
  // An agent the table no longer has, or no table: nothing is allowed.
  for (auto gone :
       {AgentUse(table, "removed", "GET", "/repos/"), AgentUse(nullptr, "x", "GET", "/")}) {
    // The two refusals begin with different agent names, so just their common ending is compared.
    auto allowed = gone.allows("GitHub");
    ASSERT_FALSE(allowed);
    EXPECT_TRUE(allowed.error().detail.ends_with("no rule of the agent names this title"));
  }
}

}  // namespace
}  // namespace tarnvale::server
