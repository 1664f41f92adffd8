#include "src/main/hidden_input.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "libs/core/bytes.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "libs/core/text.hpp"

extern char** environ;

namespace tarnvale::cli {
namespace {

using common::ProxyError;
namespace codes = common::codes;

std::string system_error_text(int error) { return std::generic_category().message(error); }

bool is_regular_file(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// SpawnActions: the child's standard handles: `fd` as input, output and errors discarded.
class SpawnActions {
 public:
  explicit SpawnActions(int fd) {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    if (fd != STDIN_FILENO) ok_ = ::posix_spawn_file_actions_adddup2(&actions_, fd, 0) == 0;
    ok_ = ok_ && ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0;
    ok_ = ok_ && ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  bool ok() const noexcept { return ok_; }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// run_stty: runs `path` with `argument` (no shell) and says whether it exited with 0.
bool run_stty(std::string_view path, const char* argument, int fd) {
  SpawnActions actions(fd);
  if (!actions.ok()) return false;
  std::string program(path);
  std::string arg(argument);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv, environ) != 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string candidate_list(std::span<const std::string_view> candidates) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += " or ";
    out += candidates[i];
  }
  return out;
}

ProxyError echo_refusal(std::span<const std::string_view> candidates) {
  return ProxyError{
      codes::kPrompt,
      core::concat("refusing to prompt: terminal echo could not be disabled (no working stty at ",
                   candidate_list(candidates),
                   "), so your input would be visible on screen, in scrollback, and to a "
                   "screen-share. Pipe the value in instead (echo is not involved on a non-TTY "
                   "stdin), e.g. `tarnvale-proxy init < token.txt`")};
}

}  // namespace

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

std::expected<core::SecretBytes, std::string> read_input_line(int fd) {
  // One byte per read: whatever follows the line stays in the input for the next reader,
  // with no buffer of ours to hand over.
  core::SecretBytes buffer(kMaxInputLine);
  std::size_t length = 0;
  while (length < kMaxInputLine) {
    ssize_t n = ::read(fd, buffer.data() + length, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    if (buffer[length++] == '\n') break;
  }
  core::SecretBytes line(buffer.view().first(length));
  if (!core::is_valid_utf8(line.view())) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return line;
}

bool set_terminal_echo(bool on, int fd, std::span<const std::string_view> candidates) {
  const char* argument = on ? "echo" : "-echo";
  for (std::string_view candidate : candidates) {
    if (!is_regular_file(candidate)) continue;
    if (run_stty(candidate, argument, fd)) return true;
  }
  return false;
}

std::expected<core::SecretBytes, ProxyError> prompt_hidden(std::string_view prompt,
                                                           const InputSource& source) {
  bool echo_off = false;
  if (is_terminal(source.fd)) {
    write_stderr(core::concat(prompt, ' '));
    if (!set_terminal_echo(false, source.fd, source.stty_candidates)) {
      return std::unexpected(echo_refusal(source.stty_candidates));
    }
    echo_off = true;
  }
  auto line = read_input_line(source.fd);
  if (echo_off) {
    // Restored before the outcome is looked at: a failed read must not leave echo off.
    set_terminal_echo(true, source.fd, source.stty_candidates);
    write_stderr("\n");
  }
  if (!line) return std::unexpected(ProxyError{codes::kPrompt, "read stdin: " + line.error()});
  return core::SecretBytes(core::as_bytes(core::trim_white_space(line->text())));
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarnvale::cli
