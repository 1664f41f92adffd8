#pragma once
// AuditLog: the one writer of the decision log. Records are handed over as finished lines
// and written by a thread of the log's own, so the I/O threads never wait for the disk:
// submitting takes a short lock and appends to a bounded queue. When the queue is full the
// record is dropped and counted; the next line written carries the count as its last
// member, "dropped": N (records lost to a failed write are counted the same way).
//
// File: opened for appending, created 0600, and never through a symbolic link: a link at
// the path is refused whenever the path is opened. Before a line would take it past the
// rotation size it is renamed to "<path>.1" (replacing an older one, a link there
// included, which is replaced rather than followed) and a new file is started; a link
// planted at the path is refused rather than rotated. reopen() closes and opens the path
// again, for a log rotator that moved the file away. A file that cannot be opened again
// (or rotated, for a link at the path) is reported once on standard error as TR-5014 and
// retried with the next records, which are counted as dropped meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::audit {

inline constexpr std::uint64_t kRotateBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kQueueCapacity = 8192;
// How long the writer gathers records after the first of a batch came: under load, one
// wake-up of its thread and one write per batch rather than per record, for records at
// most this much later in the file.
inline constexpr std::chrono::milliseconds kBatchDelay{5};

struct LogSettings {
  std::uint64_t rotate_bytes = kRotateBytes;
  std::size_t queue_capacity = kQueueCapacity;
  std::chrono::milliseconds batch_delay = kBatchDelay;
};

class AuditLog {
 public:
  // open_file: a log appending to `path`; the system's error text when it cannot be
  // opened for writing, or "Is a symbolic link; the decision log is never written through
  // one" when `path` is a symbolic link (dangling or not).
  static std::expected<std::unique_ptr<AuditLog>, std::string> open_file(
      const std::filesystem::path& path, LogSettings settings = {});
  // to_standard_error: a log whose lines go to standard error, each whole under the
  // process's output lock. It neither rotates nor reopens.
  static std::unique_ptr<AuditLog> to_standard_error(LogSettings settings = {});

  // ~AuditLog: writes every record already submitted, then stops the writer.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // submit: queues one line (a JSON object without line end), or drops and counts it when
  // the queue is full. Never blocks on I/O; safe from any thread.
  void submit(std::string line);

  // reopen: asks the writer to close the file and open its path again before the next
  // line. Safe from any thread, including a signal handler's completion.
  void reopen();

  // flush: returns once every record submitted before the call has been written (or
  // dropped). For tests and orderly shutdown.
  void flush();

 private:
  struct Sink;
  AuditLog(std::unique_ptr<Sink> sink, LogSettings settings);
  void run();
  void write_batch(std::vector<std::string>& batch, std::uint64_t dropped);

  std::unique_ptr<Sink> sink_;
  LogSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<std::string> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t done_ = 0;
  bool reopen_requested_ = false;
  bool stopping_ = false;
  int flushing_ = 0;  // callers of flush() waiting: the writer does not gather for them
  std::thread writer_;
};

}  // namespace tarnvale::audit
