#include "src/audit/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/proxy_error.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::audit {
namespace {

std::string system_error_text() { return std::strerror(errno); }

// add_dropped: makes "dropped": `count` the last member of `line` (a JSON object).
void add_dropped(std::string& line, std::uint64_t count) {
  if (line.empty() || line.back() != '}') return;
  line.insert(line.size() - 1, core::concat(line.size() > 2 ? "," : "", "\"dropped\":", count));
}

// Said of a path that is a symbolic link: the system's own text for it ("Too many levels
// of symbolic links") would not say why the log refused it.
constexpr std::string_view kSymbolicLinkRefused =
    "Is a symbolic link; the decision log is never written through one";

bool is_symbolic_link(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// open_for_append: the file at `path` itself, created 0600 when missing. A symbolic link
// there is never followed (O_NOFOLLOW): whoever can write the log's directory must not
// turn the log's lines, or the file's creation, onto another file.
std::expected<int, std::string> open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) return fd;
  if (errno == ELOOP && is_symbolic_link(path))
    return std::unexpected(std::string(kSymbolicLinkRefused));
  return std::unexpected(system_error_text());
}

}  // namespace

// Sink: where lines end up. An empty path means standard error.
struct AuditLog::Sink {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t size = 0;
  bool failing = false;

  ~Sink() { close(); }

  bool to_stderr() const { return path.empty(); }

  // close: forgets the file and its size, so that the next file opened is measured
  // afresh (a stale size would rotate it after its first line).
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    size = 0;
  }

  std::expected<void, std::string> open() {
    close();
    auto opened = open_for_append(path);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
    struct stat status {};
    size = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return {};
  }

  // report: one standard-error line when the log starts failing, none while it goes on.
  void report(std::string_view what, const std::string& error) {
    if (failing) return;
    failing = true;
    common::log_line(core::concat(common::codes::kAuditLog, ": audit log ",
                                  common::sanitize_for_log(path.string()), ": ", what, ": ",
                                  common::sanitize_for_log(error)));
  }

  void reopen() {
    if (to_stderr()) return;
    if (auto opened = open(); !opened) report("reopen", opened.error());
  }

  // rotate: renames the file to <path>.1 and starts a new one. A link planted at the path
  // is refused rather than renamed (it would replace the previous rotation and sit at
  // <path>.1 as if it held the log); the file is closed and the lines go on failing, counted
  // as dropped, until the link is gone. A link at <path>.1 is replaced by the rename, never
  // followed, and one planted at the path after this check is refused by the open.
  void rotate() {
    if (is_symbolic_link(path)) {
      report("rotate", std::string(kSymbolicLinkRefused));
      close();
      return;
    }
    close();
    auto rotated = path;
    rotated += ".1";
    if (std::rename(path.c_str(), rotated.c_str()) != 0) report("rotate", system_error_text());
    if (auto opened = open(); !opened) report("open", opened.error());
  }

  // write_pending: writes `pending` (`lines` whole lines); the number of lines lost.
  std::uint64_t write_pending(std::string& pending, std::uint64_t lines) {
    if (pending.empty()) return 0;
    if (fd < 0) {
      if (auto opened = open(); !opened) {
        report("open", opened.error());
        pending.clear();
        return lines;
      }
    }
    std::string_view rest = pending;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report("write", n < 0 ? system_error_text() : std::string("nothing written"));
        pending.clear();
        return lines;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      size += static_cast<std::uint64_t>(n);
    }
    failing = false;
    pending.clear();
    return 0;
  }
};

std::expected<std::unique_ptr<AuditLog>, std::string> AuditLog::open_file(
    const std::filesystem::path& path, LogSettings settings) {
  auto sink = std::make_unique<Sink>();
  sink->path = path;
  if (auto opened = sink->open(); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<AuditLog>(new AuditLog(std::move(sink), settings));
}

std::unique_ptr<AuditLog> AuditLog::to_standard_error(LogSettings settings) {
  return std::unique_ptr<AuditLog>(new AuditLog(std::make_unique<Sink>(), settings));
}

AuditLog::AuditLog(std::unique_ptr<Sink> sink, LogSettings settings)
    : sink_(std::move(sink)), settings_(settings), writer_([this] { run(); }) {}

AuditLog::~AuditLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void AuditLog::submit(std::string line) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= settings_.queue_capacity) {
      ++dropped_;
      return;
    }
    first = queue_.empty();
    queue_.push_back(std::move(line));
    ++submitted_;
  }
  // Only the first record of a batch wakes the writer; the others join it while it waits.
  if (first) wake_.notify_one();
}

void AuditLog::reopen() {
  {
    std::lock_guard lock(mutex_);
    reopen_requested_ = true;
  }
  wake_.notify_one();
}

void AuditLog::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = submitted_;
  ++flushing_;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
  --flushing_;
}

void AuditLog::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || reopen_requested_ || !queue_.empty(); });
    if (stopping_ && queue_.empty()) return;
    wake_.wait_for(lock, settings_.batch_delay,
                   [&] { return stopping_ || reopen_requested_ || flushing_ > 0; });
    std::vector<std::string> batch;
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    const bool reopen = std::exchange(reopen_requested_, false);
    lock.unlock();
    if (reopen) sink_->reopen();
    const std::uint64_t count = batch.size();
    write_batch(batch, dropped);
    lock.lock();
    done_ += count;
    written_.notify_all();
  }
}

void AuditLog::write_batch(std::vector<std::string>& batch, std::uint64_t dropped) {
  if (batch.empty()) {
    if (dropped > 0) {
      std::lock_guard lock(mutex_);
      dropped_ += dropped;
    }
    return;
  }
  if (dropped > 0) add_dropped(batch.front(), dropped);
  if (sink_->to_stderr()) {
    for (const auto& line : batch) common::log_line(line);
    return;
  }
  // The count of earlier losses rides on the batch's first line; should that line be lost
  // too, the count is carried on with it.
  std::uint64_t lost = 0;
  bool first_group = true;
  std::string pending;
  std::uint64_t pending_lines = 0;
  auto write_group = [&] {
    const std::uint64_t group_lost = sink_->write_pending(pending, std::exchange(pending_lines, 0));
    if (first_group && group_lost > 0) lost += dropped;
    first_group = false;
    lost += group_lost;
  };
  for (const auto& line : batch) {
    const std::uint64_t next = sink_->size + pending.size() + line.size() + 1;
    if (next > settings_.rotate_bytes && sink_->size + pending.size() > 0) {
      if (!pending.empty()) write_group();
      if (sink_->fd >= 0) sink_->rotate();
    }
    pending += line;
    pending += '\n';
    ++pending_lines;
  }
  write_group();
  if (lost > 0) {
    std::lock_guard lock(mutex_);
    dropped_ += lost;
  }
}

}  // namespace tarnvale::audit
