// The decision log's writer against real files: appending with owner-only permissions,
// rotation by size, reopening after the file was moved away, and the count of records
// dropped while the writer could not keep up (made certain with a FIFO no one reads).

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
