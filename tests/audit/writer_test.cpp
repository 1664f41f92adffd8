// The decision log's writer against real files: appending with owner-only permissions,
// rotation by size, reopening after the file was moved away, symbolic links planted at
// the path refused, and the count of records dropped while the writer could not keep up
// (made certain with a FIFO no one reads).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "src/audit/writer.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::audit {
namespace {

using testing::read_file;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// record: a line of 9 bytes (10 with its line end) for 1 <= n <= 99.
std::string record(int n) { return "{\"n\":" + std::to_string(100 + n) + "}"; }

TEST(AuditLogTest, AppendsWholeLinesToAnOwnerOnlyFile) {
  TempDir dir;
  auto path = dir / "audit.log";
  testing::write_file(path, "{\"earlier\":1}\n", 0600);
  {
    auto log = AuditLog::open_file(path);
    ASSERT_TRUE(log) << log.error();
    (*log)->submit(record(1));
    (*log)->submit(record(2));
  }  // the destructor writes what was submitted
  EXPECT_EQ(read_file(path), "{\"earlier\":1}\n" + record(1) + "\n" + record(2) + "\n");

  auto fresh = dir / "new.log";
  ASSERT_TRUE(AuditLog::open_file(fresh));
  EXPECT_EQ(testing::file_mode(fresh), 0600u);
}

// Records gathered into a batch reach the file on their own, without a flush, and a batch
// started by one record takes in those that follow it.
TEST(AuditLogTest, GatheredRecordsReachTheFileWithoutAFlush) {
  TempDir dir;
  auto path = dir / "audit.log";
  auto log = AuditLog::open_file(path, LogSettings{.batch_delay = std::chrono::milliseconds(50)});
  ASSERT_TRUE(log) << log.error();
  for (int n = 1; n <= 3; ++n) (*log)->submit(record(n));
  const std::string all = record(1) + "\n" + record(2) + "\n" + record(3) + "\n";
  EXPECT_TRUE(testing::wait_until([&] { return read_file(path) == all; }));
}

TEST(AuditLogTest, AnUnwritablePathFailsAtOpening) {
  TempDir dir;
  auto missing = AuditLog::open_file(dir / "no-such-dir" / "audit.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto directory = AuditLog::open_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory");
}

TEST(AuditLogTest, RotatesBeforeALineWouldPassTheSizeReplacingTheOldRotation) {
  TempDir dir;
  auto path = dir / "audit.log";
  auto rotated = dir / "audit.log.1";
  testing::write_file(rotated, "old rotation\n", 0600);
  // Three records fit in 30 bytes; the fourth starts a new file.
  auto log = AuditLog::open_file(path, LogSettings{.rotate_bytes = 30});
  ASSERT_TRUE(log);
  for (int n = 1; n <= 7; ++n) {
    (*log)->submit(record(n));
    (*log)->flush();
  }
  EXPECT_EQ(read_file(rotated), record(4) + "\n" + record(5) + "\n" + record(6) + "\n");
  EXPECT_EQ(read_file(path), record(7) + "\n");
  EXPECT_EQ(testing::file_mode(path), 0600u);

  // Lines handed over together rotate the same way.
  for (int n = 8; n <= 12; ++n) (*log)->submit(record(n));
  (*log)->flush();
  auto newest = lines_of(read_file(path));
  auto previous = lines_of(read_file(rotated));
  EXPECT_EQ(previous, (std::vector<std::string>{record(7), record(8), record(9)}));
  EXPECT_EQ(newest, (std::vector<std::string>{record(10), record(11), record(12)}));
}

TEST(AuditLogTest, ReopenStartsANewFileAfterTheOldOneWasMoved) {
  TempDir dir;
  auto path = dir / "audit.log";
  auto moved = dir / "audit.log.moved";
  auto log = AuditLog::open_file(path);
  ASSERT_TRUE(log);
  (*log)->submit(record(1));
  (*log)->flush();
  std::filesystem::rename(path, moved);
  (*log)->submit(record(2));  // still the moved file: nothing asked for a reopen yet
  (*log)->flush();
  (*log)->reopen();
  (*log)->submit(record(3));
  (*log)->flush();
  EXPECT_EQ(read_file(moved), record(1) + "\n" + record(2) + "\n");
  EXPECT_EQ(read_file(path), record(3) + "\n");
  EXPECT_EQ(testing::file_mode(path), 0600u);
}

// A symbolic link planted where the log writes is refused, never written through: not at
// start-up, not when the path is opened again, not when the file is rotated. After start-up
// the refusal is one TR-5014 line, and the lines it cost are counted on the next one
// written once the link is gone.
TEST(AuditLogTest, NeverWritesThroughASymbolicLink) {
  enum class When { kAtOpen, kBeforeReopen, kBeforeRotation };
  struct Case {
    const char* name;
    When when;
    const char* link;    // the name planted as a link, beside audit.log
    bool dangling;       // the link names a file that does not exist
    const char* report;  // the step a TR-5014 line names; nullptr: none
  };
  const Case cases[] = {
      {"at open", When::kAtOpen, "audit.log", false, nullptr},
      {"dangling at open", When::kAtOpen, "audit.log", true, nullptr},
      {"before reopen", When::kBeforeReopen, "audit.log", false, "reopen"},
      {"dangling before reopen", When::kBeforeReopen, "audit.log", true, "reopen"},
      {"before rotation", When::kBeforeRotation, "audit.log", false, "rotate"},
      // Rotation renames over <path>.1, which replaces a link there and follows nothing.
      {"at the rotated name", When::kBeforeRotation, "audit.log.1", false, nullptr},
  };
  const std::string refused = "Is a symbolic link; the decision log is never written through one";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "audit.log";
    const auto rotated = dir / "audit.log.1";
    const auto target = dir / "target";
    if (!c.dangling) testing::write_file(target, "target\n", 0600);
    testing::write_file(rotated, "old rotation\n", 0600);
    auto plant = [&] {
      std::filesystem::remove(dir / c.link);
      std::filesystem::create_symlink(target, dir / c.link);
    };
    auto target_untouched = [&] {
      if (c.dangling) {
        EXPECT_FALSE(std::filesystem::exists(target));
      } else {
        EXPECT_EQ(read_file(target), "target\n");
      }
    };

    if (c.when == When::kAtOpen) {
      plant();
      auto log = AuditLog::open_file(path);
      if (log) {
        ADD_FAILURE() << "opened through the link";
      } else {
        EXPECT_EQ(log.error(), refused);
      }
      target_untouched();
      continue;
    }
    // Three records fill the file to its rotation size; the fourth would start a new one.
    auto log = AuditLog::open_file(path, LogSettings{.rotate_bytes = 30});
    ASSERT_TRUE(log) << log.error();
    for (int n = 1; n <= 3; ++n) (*log)->submit(record(n));
    (*log)->flush();
    plant();
    ::testing::internal::CaptureStderr();
    if (c.when == When::kBeforeReopen) (*log)->reopen();
    (*log)->submit(record(4));
    (*log)->flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    target_untouched();
    if (c.report == nullptr) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(read_file(rotated), record(1) + "\n" + record(2) + "\n" + record(3) + "\n");
      EXPECT_EQ(read_file(path), record(4) + "\n");
      continue;
    }
    EXPECT_EQ(err, "TR-5014: audit log " + path.string() + ": " + c.report + ": " + refused + "\n");
    EXPECT_EQ(read_file(rotated), "old rotation\n");
    // Once the link is gone, a new file is started and its first line counts the loss.
    std::filesystem::remove(path);
    (*log)->submit(record(5));
    (*log)->flush();
    EXPECT_EQ(read_file(path), "{\"n\":105,\"dropped\":1}\n");
    EXPECT_EQ(testing::file_mode(path), 0600u);
  }
}

TEST(AuditLogTest, AFullQueueDropsAndTheNextWrittenLineCountsTheDrops) {
  TempDir dir;
  auto fifo = dir / "audit.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto log = AuditLog::open_file(fifo, LogSettings{.queue_capacity = 2});
  ASSERT_TRUE(log);

  // A line larger than the pipe's buffer keeps the writer inside write() until it is read.
  std::string big = "{\"big\":\"" + std::string(256 * 1024, 'x') + "\"}";
  (*log)->submit(big);
  ASSERT_TRUE(testing::wait_until([&] {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= 65536;
  }));
  for (int n = 1; n <= 5; ++n) (*log)->submit(record(n));  // 1 and 2 queue, 3..5 drop

  std::string received;
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  (*log)->flush();
  log->reset();  // closes the FIFO's writing end: the reader sees its end
  drain.join();
  ::close(reader);
  EXPECT_EQ(lines_of(received),
            (std::vector<std::string>{big, "{\"n\":101,\"dropped\":3}", record(2)}));
}

}  // namespace
}  // namespace tarnvale::audit
