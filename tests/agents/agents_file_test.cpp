// The agents file: its strict reading, its writing whole (mode 0600, by rename, signatures
// that always change), changes under the lock, and the table built from it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/agents/agents_file.hpp"
#include "src/agents/table.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::agents {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both tokens are 64 hex digits, the only form the parser takes. They differ in every character,
// and kTokenB ends in a capital F, so a test that reads it back also shows that a token's letter
// case is kept.
const std::string kTokenA(64, 'a');
const std::string kTokenB = std::string(63, '0') + "F";

// The agents text goes in as it is, unescaped and unchecked, so a case can pass a wrong type or a
// repeated name: `file_of("[]")` gives `{"agents": []}`.
std::string file_of(std::string_view agents) {
  return std::string(R"({"agents": )") + std::string(agents) + "}";
}

// Builds an Agent directly, past the parser, so neither the name nor the token is checked here;
// callers pass values the parser would accept if the file is to be read back.
Agent agent(std::string name, std::string_view token, std::vector<Rule> rules = {}) {
  return Agent{std::move(name), core::SecretBytes(core::as_bytes(token)), std::move(rules)};
}

// The members stand in the text as zeta, ci-bot.1_x, no-rules and must come out sorted by name, so
// the indexes below follow the names and not the text. The agent without a `rules` member is
// accepted and gets an empty list.
TEST(AgentsFileTest, ReadsAgentsInNameOrder) {
  auto agents = parse_agents_text(file_of(R"({
      "zeta": {"token": ")" + kTokenB + R"(", "rules": []},
      "ci-bot.1_x": {"token": ")" + kTokenA +
                                          R"(", "rules": [{"titles": ["GitHub*"]}]},
      "no-rules": {"token": ")" + kTokenA +
                                          R"("}})"));
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 3u);
  EXPECT_EQ((*agents)[0].name, "ci-bot.1_x");
  EXPECT_EQ((*agents)[0].token.text(), kTokenA);
  ASSERT_EQ((*agents)[0].rules.size(), 1u);
  EXPECT_EQ((*agents)[0].rules[0].titles, std::vector<std::string>{"GitHub*"});
  EXPECT_EQ((*agents)[1].name, "no-rules");
  EXPECT_TRUE((*agents)[1].rules.empty());
  EXPECT_EQ((*agents)[2].token.text(), kTokenB);
}

// Each case holds one fault, and its whole message is compared. One bad agent fails the whole
// text: the result is an error, never a shorter list. Rules are counted from 1 in the messages, so
// the first one is "rule 1".
TEST(AgentsFileTest, RefusesAWholeFileForAnyFaultWithoutQuotingATokenText) {
  // Six marker characters and 57 ones make 63, one digit short of a token. The case with 63 valid
  // digits and a "g" covers the other fault: the right length with a character that is not hex.
  const std::string secretish = "c0ffee" + std::string(57, '1');  // 63 digits: not a token
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[]", "must be a JSON object"},
      {"{}", "missing member `agents`"},
      {R"({"agents": {}, "version": 1})", "unknown member `version`; expected `agents`"},
      {R"({"agents": []})", "`agents` must be a JSON object"},
      {file_of(R"({"Bad": {"token": ")" + kTokenA + R"("}})"),
       "agent name 'Bad' is not 1 to 64 of a-z, 0-9, '.', '_' and '-'"},
      {file_of(R"({"tarnvale": {"token": ")" + kTokenA + R"("}})"),
       "'tarnvale' is the seed agent, whose token is proxy-auth; choose another name"},
      {file_of(R"({"a": {"token": ")" + kTokenA + R"("}, "a": {"token": ")" + kTokenB + R"("}})"),
       "duplicate member `a`"},
      {file_of(R"({"a": {}})"), "agent 'a': missing member `token`"},
      {file_of(R"({"a": {"token": ")" + secretish + R"("}})"),
       "agent 'a': `token` must be 64 hex digits"},
      {file_of(R"({"a": {"token": ")" + std::string(63, 'a') + R"(g"}})"),
       "agent 'a': `token` must be 64 hex digits"},
      {file_of(R"({"a": {"token": ")" + kTokenA + R"(", "rule": []}})"),
       "agent 'a': unknown member `rule`; expected `token`, `rules`"},
      {file_of(R"({"a": {"token": ")" + kTokenA + R"(", "rules": [{"titles": []}]}})"),
       "agent 'a': rule 1: `titles` must be a non-empty array of texts"},
      {file_of(R"({"a": {"token": ")" + kTokenA + R"(", "rules": {}}})"),
       "agent 'a': `rules` must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto agents = parse_agents_text(c.text);
    ASSERT_FALSE(agents);
    EXPECT_EQ(agents.error(), c.message);
    // The marker occurs in one case only, where a token with a typing error must not leak into an
    // error text that may be shown or logged.
    EXPECT_EQ(agents.error().find("c0ffee"), std::string::npos);
  }
}

class AgentsFileOnDisk : public ::testing::Test {
 protected:
  // update_agents_file is given the directory and not this path, so the name joined here has to be
  // the one it uses itself; otherwise the tests would look at a different file from the one
  // changed.
  fs::path file() const { return dir.path() / std::string(kAgentsFileName); }
  TempDir dir;
};

TEST_F(AgentsFileOnDisk, WritesWholeFilesOwnerOnlyThatReadBackTheSame) {
  // A file that does not exist is no error: it reads as an empty list whose signature says so. The
  // first change in an empty directory relies on this.
  auto missing = read_agents_file(file());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->agents.empty());
  EXPECT_FALSE(missing->signature.exists);

  AgentList agents;
  // The parsed rules are dereferenced without a check, so these texts must stay valid rules.
  agents.push_back(agent("ci-bot", kTokenA,
                         {*parse_rule(R"({"titles": ["GitHub*"], "methods": ["GET"]})"),
                          *parse_rule(R"({"titles": ["Slack"], "paths": ["/api/"]})")}));
  agents.push_back(agent("other", kTokenB));
  ASSERT_TRUE(write_agents_file(file(), agents));
  EXPECT_EQ(file_mode(file()), 0600u);
  // The layout is compared byte for byte: agents are indented, each rule is compact JSON on a line
  // of its own, an empty list is written as `[]`, and the file ends in a newline.
  EXPECT_EQ(read_file(file()), std::string(R"({
  "agents": {
    "ci-bot": {
      "token": ")") + kTokenA + R"(",
      "rules": [
        {"titles":["GitHub*"],"methods":["GET"]},
        {"titles":["Slack"],"paths":["/api/"]}
      ]
    },
    "other": {
      "token": ")" + kTokenB + R"(",
      "rules": []
    }
  }
}
)");
  auto read = read_agents_file(file());
  ASSERT_TRUE(read) << common::display(read.error());
  ASSERT_EQ(read->agents.size(), 2u);
  EXPECT_EQ(read->agents[0].rules, agents[0].rules);
  EXPECT_EQ(read->agents[1].token.text(), kTokenB);
  // The signature that comes with a reading equals one taken from the untouched file later, so
  // comparing the two tells whether the file has changed since it was read.
  EXPECT_EQ(read->signature, file_signature(file()));
  // Nothing else may remain in the directory: no temporary file from the rename, and no lock file,
  // since the lock belongs to update_agents_file.
  EXPECT_EQ(testing::list_dir(dir.path()), std::string(kAgentsFileName) + "\n");

  ASSERT_TRUE(write_agents_file(file(), {}));
  EXPECT_EQ(read_file(file()), "{\n  \"agents\": {}\n}\n");
}

// Both lists have the same name and token length, so the files have the same size and only the
// modification time can show the change.
TEST_F(AgentsFileOnDisk, EveryRewriteChangesTheSignatureEvenWithinOneClockTick) {
  AgentList one;
  one.push_back(agent("a", kTokenA));
  AgentList same_size;
  same_size.push_back(agent("a", kTokenB));
  ASSERT_TRUE(write_agents_file(file(), one));
  auto before = file_signature(file());
  for (int i = 0; i < 20; ++i) {
    // Round 0 writes same_size over one, round 1 writes one again, and so on, so each round
    // replaces the content. The time must grow strictly even when two writes fall within one tick
    // of the clock.
    ASSERT_TRUE(write_agents_file(file(), i % 2 ? one : same_size));
    auto after = file_signature(file());
    ASSERT_NE(after, before) << i;
    EXPECT_GT(after.modified_ns, before.modified_ns);
    before = after;
  }
}

TEST_F(AgentsFileOnDisk, RefusesFilesItMustNotTrust) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } cases[] = {
      {"link",
       [&](const fs::path& path) {
         // The target is a valid file with mode 0600, so the link itself is the only possible
         // reason for the refusal.
         write_file(dir / "real.json", file_of("{}"), 0600);
         fs::create_symlink(dir / "real.json", path);
       },
       "is a symbolic link; agents are never read through one"},
      {"group-writable",
       [](const fs::path& path) {
         write_file(path, file_of("{}"), 0600);
         fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
       },
       "writable by group or others; make it 0600"},
      {"directory", [](const fs::path& path) { fs::create_directory(path); }, "not a regular file"},
      {"too large",
       [](const fs::path& path) {
         // Blanks after a JSON value are allowed, so only the size is wrong here: 14 bytes of
         // valid text plus 4194304 blanks.
         write_file(path, file_of("{}") + std::string(kMaxAgentsFileBytes, ' '), 0600);
       },
       "larger than 4194304 bytes"},
      {"not json", [](const fs::path& path) { write_file(path, "agents: []", 0600); },
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and an earlier one may have left a link or a directory there.
    // remove_all handles both, and removes a link without touching its target.
    fs::remove_all(file());
    c.make(file());
    auto read = read_agents_file(file());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, common::codes::kAgentsFileInvalid);
    EXPECT_EQ(read.error().detail, file().string() + ": " + c.reason);
  }
}

TEST_F(AgentsFileOnDisk, AChangeIsWrittenUnderTheLockAndARefusedOneWritesNothing) {
  // The callback edits a list in memory, and its result decides whether that list is written. No
  // agents file exists yet, so this change starts from the empty list.
  auto added = update_agents_file(dir.path(), [](AgentList& agents) {
    agents.push_back(agent("b", kTokenB));
    agents.push_back(agent("a", kTokenA));
    return std::expected<void, common::ProxyError>{};
  });
  ASSERT_TRUE(added) << common::display(added.error());
  EXPECT_EQ(file_mode(dir.path() / std::string(kAgentsLockFileName)), 0600u);
  const std::string written = read_file(file());
  EXPECT_LT(written.find("\"a\""), written.find("\"b\""));  // kept in name order

  // The list is emptied before the error is returned, which shows that a refused edit is dropped
  // whole, however far it got; the callback's own error is passed on.
  auto refused = update_agents_file(dir.path(), [](AgentList& agents) {
    agents.clear();
    return std::expected<void, common::ProxyError>(
        std::unexpected(common::ProxyError{common::codes::kAgentUnknown, "no"}));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, common::codes::kAgentUnknown);
  EXPECT_EQ(read_file(file()), written);

  // An unreadable file stops the change before the callback runs. Going on with an empty list
  // would overwrite the agents still in the broken text.
  write_file(file(), "{broken", 0600);
  bool called = false;
  auto unreadable = update_agents_file(dir.path(), [&](AgentList&) {
    called = true;
    return std::expected<void, common::ProxyError>{};
  });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, common::codes::kAgentsFileInvalid);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(file()), "{broken");
}

TEST(AgentTableTest, AuthenticatesANameOnlyWithItsOwnToken) {
  AgentList agents;
  agents.push_back(agent("ci-bot", kTokenA));
  agents.push_back(agent("other", kTokenB));
  const AgentTable table(std::move(agents));
  ASSERT_EQ(table.size(), 2u);
  ASSERT_NE(table.find("ci-bot"), nullptr);
  // The parser reserves this name for the seed agent, so the table does not know it, and looking
  // it up gives null like any unknown name.
  EXPECT_EQ(table.find("tarnvale"), nullptr);

  const auto* found = table.authenticate("ci-bot", core::as_bytes(kTokenA));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "ci-bot");
  // Each pair misses in one way: another agent's token, one digit too many or too few, no token,
  // an unknown or empty name, or a name in the wrong case. In the last pair the token has the same
  // hex value but other bytes, so it is refused: tokens are compared as text, not as numbers.
  const struct {
    std::string name, token;
  } refused[] = {
      {"ci-bot", kTokenB},
      {"other", kTokenA},
      {"ci-bot", kTokenA + "0"},
      {"ci-bot", kTokenA.substr(1)},
      {"ci-bot", ""},
      {"nobody", kTokenA},
      {"", kTokenA},
      {"CI-BOT", kTokenA},
      {"ci-bot", std::string(64, 'A')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name + ":" + c.token);
    EXPECT_EQ(table.authenticate(c.name, core::as_bytes(c.token)), nullptr);
  }
}

TEST(AgentTableTest, TokensEqualOnlyForTheSameBytesAndLength) {
  EXPECT_TRUE(tokens_equal(core::as_bytes("abc"), core::as_bytes("abc")));
  EXPECT_TRUE(tokens_equal({}, {}));
  // The second text is four bytes long, ending in a zero byte. A comparison that stopped at the
  // zero, or padded the shorter side with zeros, would call them equal.
  EXPECT_FALSE(tokens_equal(core::as_bytes("abc"), core::as_bytes(std::string("abc\0", 4))));
  EXPECT_FALSE(tokens_equal(core::as_bytes("abd"), core::as_bytes("abc")));
  EXPECT_FALSE(tokens_equal({}, core::as_bytes("a")));
}

}  // namespace
}  // namespace tarnvale::agents
