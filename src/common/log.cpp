#include "src/common/log.hpp"

#include <mutex>
#include <string>

#include <unistd.h>

#include <cerrno>

#include "src/common/sanitize.hpp"

namespace tarnvale::common {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void log_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::lock_guard guard(output_lock());
  write_all(STDERR_FILENO, whole);
}

void log_error(const ProxyError& err) { log_line(sanitize_for_log(display(err))); }

void write_stdout(std::string_view text) {
  std::lock_guard guard(output_lock());
  write_all(STDOUT_FILENO, text);
}

}  // namespace tarnvale::common
