// The command words, the version line and the usage text, checked on the real executable.

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

constexpr const char* kVersionLine = "tarnvale-proxy " TARNVALE_VERSION "\n";
constexpr const char* kUsage = "tarnvale-proxy " TARNVALE_VERSION
                               "\n"
                               "usage: tarnvale-proxy <init|serve|ca|version>\n"
                               "       tarnvale-proxy env [--agent NAME] [--format "
                               "sh|fish|dotenv|json]\n"
                               "       tarnvale-proxy run [--agent NAME] [--] COMMAND [ARGS...]\n"
                               "       tarnvale-proxy agent add NAME [--allow RULE...] | list | "
                               "remove NAME | rotate NAME\n"
                               "       tarnvale-proxy agent allow NAME RULE | deny NAME RULE\n";

class DispatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path proxy = copy_proxy_into(dir.path());
};

TEST_F(DispatchTest, VersionWordsPrintTheVersionLineOnly) {
  for (const char* word : {"version", "--version", "-V"}) {
    SCOPED_TRACE(word);
    auto result = run_process(proxy, {word, "ignored", "arguments"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kVersionLine);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(DispatchTest, NoWordPrintsUsageWithoutUnknownLine) {
  auto result = run_process(proxy, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kUsage);
}

TEST_F(DispatchTest, UnknownWordsAreNamedAsTyped) {
  // Words are compared exactly: case and dashes matter, and the empty word is a word.
  for (const char* word : {"Serve", "-v", "versions", "\x1b[31mred", "init "}) {
    SCOPED_TRACE(word);
    auto result = run_process(proxy, {word});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(kUsage) + "unknown command: " + word + "\n");
  }
}

}  // namespace
}  // namespace tarnvale::testing
