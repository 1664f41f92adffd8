// The running proxy's view of the agents file: a change is seen by the next reader, a file
// that cannot be used keeps the last good table, and a forced reading reads whatever the
// signature says.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "src/agents/agents_file.hpp"
#include "src/agents/registry.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::agents {
namespace {

namespace fs = std::filesystem;
using testing::run_to_completion;

const std::string kToken(64, 'b');

class AgentRegistryTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / std::string(kAgentsFileName); }

  void write_agents(std::initializer_list<std::string> names) {
    AgentList agents;
    for (const auto& name : names) {
      agents.push_back(Agent{name, core::SecretBytes(core::as_bytes(kToken)), {}});
    }
    ASSERT_TRUE(write_agents_file(file(), agents));
  }

  std::shared_ptr<AgentRegistry> load() {
    auto registry = AgentRegistry::load(file(), pool);
    EXPECT_TRUE(registry) << common::display(registry.error());
    return registry ? *registry : nullptr;
  }

  std::shared_ptr<const AgentTable> current(AgentRegistry& registry) {
    return run_to_completion(registry.current());
  }

  testing::TempDir dir;
  boost::asio::thread_pool pool{2};
};

TEST_F(AgentRegistryTest, TheNextReaderSeesEachChange) {
  auto registry = load();
  ASSERT_TRUE(registry);
  EXPECT_EQ(current(*registry)->size(), 0u);  // no file: no named agents

  write_agents({"a"});
  auto first = current(*registry);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(current(*registry), first);  // unchanged: the same table, not read again

  write_agents({"a", "b"});
  EXPECT_NE(current(*registry)->find("b"), nullptr);
  EXPECT_EQ(first->size(), 1u);  // a table a reader holds never changes under it

  fs::remove(file());
  EXPECT_EQ(current(*registry)->size(), 0u);
}

TEST_F(AgentRegistryTest, AFileThatCannotBeUsedKeepsTheLastGoodTable) {
  write_agents({"a", "b"});
  auto registry = load();
  ASSERT_TRUE(registry);
  testing::write_file(file(), "{\"agents\": {\"a\": ", 0600);
  EXPECT_EQ(current(*registry)->size(), 2u);
  testing::write_file(file(), "{\"agents\": {}}", 0600);
  fs::permissions(file(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(current(*registry)->size(), 2u);
  write_agents({"c"});
  auto table = current(*registry);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_NE(table->find("c"), nullptr);
}

TEST_F(AgentRegistryTest, AStartWithAFileThatCannotBeUsedFails) {
  testing::write_file(file(), "{}", 0600);
  auto registry = AgentRegistry::load(file(), pool);
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().code, common::codes::kAgentsFileInvalid);
  EXPECT_EQ(registry.error().detail, file().string() + ": missing member `agents`");
}

TEST_F(AgentRegistryTest, AForcedReadingReadsTheFileWhateverItsSignature) {
  write_agents({"a"});
  auto registry = load();
  ASSERT_TRUE(registry);
  auto seen = current(*registry);
  EXPECT_EQ(current(*registry), seen);
  auto forced = run_to_completion(registry->reload());
  EXPECT_NE(forced, seen);  // a table of its own: the file was read again
  EXPECT_NE(forced->find("a"), nullptr);
  EXPECT_EQ(registry->snapshot(), forced);
}

TEST_F(AgentRegistryTest, ReadersOnManyThreadsWhileTheFileChangesSeeWholeTables) {
  write_agents({"a"});
  auto registry = load();
  ASSERT_TRUE(registry);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto table = current(*registry);
        // Every version of the file holds "a" and one or two agents.
        if (table->find("a") == nullptr || table->size() < 1 || table->size() > 2) ++torn;
      }
    });
  }
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    if (i % 2) {
      write_agents({"a"});
    } else {
      write_agents({"a", "b"});
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(current(*registry)->size(), 1u);  // the last version: "a" alone
}

}  // namespace
}  // namespace tarnvale::agents
