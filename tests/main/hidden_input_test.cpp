// Reading lines from standard input, and hidden prompts on a real pseudo-terminal.

#include "src/main/hidden_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tarnvale::cli {
namespace {

using namespace std::chrono_literals;

std::string text_of(const std::expected<core::SecretBytes, std::string>& line) {
  return line ? std::string(line->text()) : "error: " + line.error();
}

// Pipe: the test writes what an operator would pipe in, from a thread of its own so that
// lines longer than the pipe's buffer do not block the test.
class Pipe {
 public:
  explicit Pipe(std::string content) {
    EXPECT_EQ(::pipe(fds_), 0);
    writer_ = std::thread([fd = fds_[1], content = std::move(content)] {
      testing::write_all(fd, content);
      ::close(fd);
    });
  }
  ~Pipe() {
    ::close(fds_[0]);
    writer_.join();
  }
  int read_end() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST(ReadInputLine, ReturnsOneLineAtATimeAndLeavesTheRest) {
  std::string long_line(70000, 'a');
  Pipe input("first\r\nsecond\n" + long_line + "\ntail");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), "first\r\n");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), "second\n");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), std::string(kMaxInputLine, 'a'));
  EXPECT_EQ(text_of(read_input_line(input.read_end())),
            std::string(70000 - kMaxInputLine, 'a') + "\n");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), "tail");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), "");
}

TEST(ReadInputLine, InputThatIsNotUtf8IsAReadFailure) {
  Pipe input("ok\n\xff\xfe\nnext\n");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), "ok\n");
  EXPECT_EQ(text_of(read_input_line(input.read_end())),
            "error: stream did not contain valid UTF-8");
  EXPECT_EQ(text_of(read_input_line(input.read_end())), "next\n");
  EXPECT_EQ(text_of(read_input_line(-1)), "error: Bad file descriptor");
}

TEST(PromptHidden, PipedInputIsReadQuietlyAndTrimmed) {
  Pipe input("  blob text \r\n\tkey\n");
  InputSource source{input.read_end()};
  auto blob = prompt_hidden("Blob:", source);
  auto key = prompt_hidden("Key:", source);
  auto end = prompt_hidden("More:", source);
  ASSERT_TRUE(blob && key && end);
  EXPECT_EQ(blob->text(), "blob text");
  EXPECT_EQ(key->text(), "key");
  EXPECT_EQ(end->text(), "");
}

// Terminal: a pseudo-terminal pair; the slave stands for the operator's standard input.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  bool echo_on() const {
    termios mode{};
    ::tcgetattr(slave_, &mode);
    return (mode.c_lflag & ECHO) != 0;
  }

  bool wait_for_echo(bool on) const {
    for (int i = 0; i < 500; ++i) {
      if (echo_on() == on) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void type(std::string_view text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // shown: what the terminal displayed back (echo), without waiting for more.
  std::string shown() const {
    std::string out;
    pollfd pfd{master_, POLLIN, 0};
    char buf[256];
    while (::poll(&pfd, 1, 50) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
};

// StderrCapture: collects what the code under test writes to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::close(fds_[1]);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(Terminal, EchoIsSwitchedByTheFirstWorkingStty) {
  // A missing path, a directory and a program that fails are all passed over.
  const std::string_view candidates[] = {"/nonexistent/stty", "/tmp", "/bin/false",
                                         "/usr/bin/stty"};
  ASSERT_TRUE(echo_on());
  EXPECT_TRUE(set_terminal_echo(false, slave_, candidates));
  EXPECT_FALSE(echo_on());
  EXPECT_TRUE(set_terminal_echo(true, slave_, candidates));
  EXPECT_TRUE(echo_on());

  const std::string_view none[] = {"/nonexistent/stty", "/bin/false"};
  EXPECT_FALSE(set_terminal_echo(false, slave_, none));
  EXPECT_TRUE(echo_on());
}

TEST_F(Terminal, SecretIsReadWithoutEchoAndEchoComesBack) {
  StderrCapture err;
  std::expected<core::SecretBytes, common::ProxyError> result;
  std::thread reader([&] { result = prompt_hidden("Enrollment key:", InputSource{slave_}); });
  ASSERT_TRUE(wait_for_echo(false));
  type(" s3cret-value \n");
  reader.join();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->text(), "s3cret-value");
  EXPECT_EQ(shown().find("s3cret"), std::string::npos);
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(err.finish(), "Enrollment key: \n");
}

TEST_F(Terminal, NoWorkingSttyRefusesBeforeReading) {
  const std::string_view candidates[] = {"/nonexistent/a", "/nonexistent/b"};
  type("typed early\n");
  StderrCapture err;
  auto result = prompt_hidden("Enrollment key:", InputSource{slave_, candidates});
  EXPECT_EQ(err.finish(), "Enrollment key: ");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "TR-5004");
  EXPECT_EQ(result.error().detail,
            "refusing to prompt: terminal echo could not be disabled (no working stty at "
            "/nonexistent/a or /nonexistent/b), so your input would be visible on screen, in "
            "scrollback, and to a screen-share. Pipe the value in instead (echo is not involved "
            "on a non-TTY stdin), e.g. `tarnvale-proxy init < token.txt`");
  EXPECT_TRUE(echo_on());
  // Nothing was consumed: the line is still there for the next reader.
  EXPECT_EQ(text_of(read_input_line(slave_)), "typed early\n");
}

}  // namespace
}  // namespace tarnvale::cli
