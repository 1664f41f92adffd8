// The command line on the built executable: usage, init, enroll, and serve answering a
// real exchange for the agent it enrolled.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "tests/devgate/gate_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

using nlohmann::json;

const std::filesystem::path kDevgate = TARNVALE_BINARY_DIR "/tools/devgate/tarnvale-devgate";

// Background: the program running in the background with its standard output on a pipe;
// SIGKILLed when the test ends without stopping it.
class Background {
 public:
  // If pipe2 fails, pid_ and out_ keep their -1 and the destructor has nothing to do. If fork
  // fails, out_ still gets the read end, and first_line then meets end of file and returns an
  // empty string.
  explicit Background(const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC closes both pipe descriptors at execv. The copy that dup2 puts on standard output
    // does not inherit the flag, so the program keeps its output and no stray pipe end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      // execv takes non-const pointers but leaves the strings alone, hence the casts. The strings
      // stay owned by kDevgate and args. If execv returns at all it has failed, and _exit(127)
      // ends the child without running the test program's exit handlers.
      std::vector<char*> argv{const_cast<char*>(kDevgate.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kDevgate.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has given up its write end, so a read here sees end of file once the program
    // exits instead of blocking.
    out_ = fds[0];
  }
  ~Background() {
    // stop() sets pid_ to -1 after reaping the child, which keeps a recycled process id from being
    // signalled here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // first_line: the first line of standard output, waiting at most 20 s.
  std::string first_line() {
    std::string line;
    char c = 0;
    // Reads byte by byte so that nothing after the line break is taken from the pipe. The 20000 ms
    // limit applies to each poll. On a timeout, end of file or error the text so far is returned
    // without a line break.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  // stop: SIGTERM, then the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A program killed by the signal gives -1, so an expected status of 0 means it handled SIGTERM
    // and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The rows cover a missing command, an unknown one, too few and too many arguments, a port above
// 65535 and a port with trailing letters. Usage goes to standard error when it reports a mistake,
// and to standard output when asked for with help.
TEST(DevgateCli, BadUsageShowsTheUsageAndFails) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"serv"},
      {"init"},
      {"init", "a", "b"},
      {"enroll", "dir"},
      {"serve", "dir"},
      {"serve", "dir", "vault", "127.0.0.1", "70000"},
      {"serve", "dir", "vault", "127.0.0.1", "12ab"},
  };
  for (const auto& args : bad) {
    // The argument count tells rows of one command apart: "init x1" and "init x3".
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " x" + std::to_string(args.size()));
    auto result = run_process(kDevgate, args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("usage:\n")) << result.err;
  }
  auto help = run_process(kDevgate, {"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage:\n"));
  EXPECT_NE(run_process(kDevgate, {"serv"}).err.find("unknown command: serv\n"), std::string::npos);
}

TEST(DevgateCli, InitEnrollAndServeAnswerAnExchange) {
  TempDir dir;
  auto state = (dir / "gate").string();
  auto init = run_process(kDevgate, {"init", state});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  std::string pubkey_hex = read_file(dir / "gate" / "gate-pubkey");
  // The file ends in a line break, which must go before the hex text is compared and decoded.
  pubkey_hex.pop_back();
  EXPECT_EQ(init.out, "TARNVALE_PROXY_GATE_PUBKEY=" + pubkey_hex +
                          "\nSSL_CERT_FILE=" + (dir / "gate" / "ca-cert.pem").string() + "\n");

  // Port 0 lets the system pick a free port; the program's first output line tells which.
  Background serve({"serve", state, TARNVALE_SOURCE_DIR "/examples/vault.json", "127.0.0.1", "0"});
  std::string listening = serve.first_line();
  ASSERT_TRUE(listening.starts_with("listening on 127.0.0.1:")) << listening;
  std::string host = listening.substr(13, listening.size() - 14);

  // Enrolled while serving: blob on the first line, key on the second.
  auto enroll = run_process(kDevgate, {"enroll", state, host});
  ASSERT_EQ(enroll.exit_code, 0) << enroll.err;
  auto newline = enroll.out.find('\n');
  // The second line break must be the last character, so the output is exactly two lines.
  ASSERT_EQ(enroll.out.find('\n', newline + 1), enroll.out.size() - 1);
  // The 2 drops both line breaks from the length: in "AB\nCD\n", size 6 with newline at 2, this
  // takes substr(3, 2), "CD".
  auto key =
      core::base64url_decode(enroll.out.substr(newline + 1, enroll.out.size() - newline - 2));
  auto sealed = core::base64url_decode(enroll.out.substr(0, newline));
  ASSERT_TRUE(key && sealed);
  auto plain = core::aead_open(*key, *sealed);
  ASSERT_TRUE(plain);
  json blob = json::parse(plain->text());
  EXPECT_EQ(blob.at("pop"), host);

  AgentIdentity agent{*core::hex_decode(blob.at("vault_id").get<std::string>()),
                      *core::hex_decode(blob.at("agent_id").get<std::string>()),
                      *core::hex_decode(blob.at("l2").get<std::string>())};
  auto gate_key = core::hex_decode(pubkey_hex);
  auto result =
      exchange("https://" + host + "/gate", dir / "gate" / "ca-cert.pem", *gate_key,
               mint_token(agent), "search.query", json{{"q", "DemoAPI"}, {"exact", true}});
  ASSERT_TRUE(result.reply) << result.failure << " " << result.http.curl_error;
  ASSERT_TRUE(result.reply->ok);
  ASSERT_EQ(result.reply->result->size(), 1u);
  EXPECT_EQ((*result.reply->result)[0].at("entry_id"), "demo-api");
  EXPECT_EQ(serve.stop(), 0);
}

TEST(DevgateCli, ServeRefusesWhatItCannotServe) {
  TempDir dir;
  auto state = (dir / "gate").string();
  ASSERT_EQ(run_process(kDevgate, {"init", state}).exit_code, 0);
  write_file(dir / "bad.json", R"({"entries": [{"title": 1}]})");
  // Standard output must stay empty, so no listening line appears before a refusal. The "nowhere"
  // serve row names a vault file that exists but is malformed; expecting "cannot open" there pins
  // that the missing state is reported ahead of the vault's error.
  struct Case {
    std::vector<std::string> args;
    const char* error_part;
  } cases[] = {
      {{"serve", state, TARNVALE_SOURCE_DIR "/examples/vault.json", "0.0.0.0", "0"},
       "loopback addresses only"},
      {{"serve", state, (dir / "bad.json").string()}, "entries[0].title: must be a string"},
      {{"serve", state, (dir / "missing.json").string()}, "cannot open"},
      {{"serve", (dir / "nowhere").string(), (dir / "bad.json").string()}, "cannot open"},
      {{"enroll", (dir / "nowhere").string(), "127.0.0.1:1"}, "cannot open"},
      {{"enroll", state, "127.0.0.1/x"}, "gate host may hold only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    auto result = run_process(kDevgate, c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.error_part), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace tarnvale::testing
