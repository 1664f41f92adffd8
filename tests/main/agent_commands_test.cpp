// `env` and `run` on the real executable: the files they create, what they print, the
// check for a listening proxy, and the command run in the process's place.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "src/main/agent_setup.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace tarnvale::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "tarnvale-proxy " TARNVALE_VERSION
                               "\n"
                               "usage: tarnvale-proxy <init|serve|ca|version>\n"
                               "       tarnvale-proxy env [--agent NAME] [--format "
                               "sh|fish|dotenv|json]\n"
                               "       tarnvale-proxy run [--agent NAME] [--] COMMAND [ARGS...]\n"
                               "       tarnvale-proxy agent add NAME [--allow RULE...] | list | "
                               "remove NAME | rotate NAME\n"
                               "       tarnvale-proxy agent allow NAME RULE | deny NAME RULE\n";

// Listener: a TCP socket listening on 127.0.0.1 that never accepts; the kernel completes
// connections into its queue until the queue (of `backlog`) is full.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on (it was free a moment ago).
std::string closed_port() { return Listener().port(); }

// loopback: 127.0.0.1 at each of `ports`, as the listen address resolves.
std::vector<boost::asio::ip::tcp::endpoint> loopback(const std::vector<std::string>& ports) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const auto& port : ports) {
    endpoints.emplace_back(boost::asio::ip::address_v4::loopback(),
                           static_cast<unsigned short>(std::stoi(port)));
  }
  return endpoints;
}

class AgentCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "pki");
    pki = make_test_pki(dir / "pki");
    fs::create_directories(dir / "install");
    proxy = copy_proxy_into(dir / "install");
  }

  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.env = {{"SSL_CERT_FILE", pki.ca_cert.string()},
                   {"SSL_CERT_DIR", (dir / "none").string()}};
    for (auto& [name, value] : env) options.env[name] = value;
    options.unset_env = {"TARNVALE_PROXY_LISTEN", "TARNVALE_PROXY_PORT"};
    return run_process(proxy, args, options);
  }

  fs::path installed(const std::string& name) const { return dir / "install" / name; }

  TempDir dir;
  TestPki pki;
  fs::path proxy;
};

TEST_F(AgentCommandsTest, EnvCreatesWhatIsMissingThenPrintsTheSameLines) {
  auto first = run({"env"}, {{"TARNVALE_PROXY_LISTEN", "::1"}, {"TARNVALE_PROXY_PORT", "2001"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string token = read_file(installed("proxy-auth"));
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(file_mode(installed("proxy-auth")), 0600u);
  EXPECT_EQ(file_mode(installed("ca-key.pem")), 0600u);
  EXPECT_EQ(file_mode(installed("ca-bundle.pem")), 0644u);
  // The bundle: the source's anchor, then the CA `ca` prints.
  EXPECT_EQ(read_file(installed("ca-bundle.pem")), [&] {
    std::string anchor = read_file(pki.ca_cert);
    std::string crlf;
    for (char c : anchor) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
  }() + run({"ca"}).out);

  const std::string bundle = installed("ca-bundle.pem").string();
  const std::string url = "http://tarnvale:" + token + "@[::1]:2001";
  std::string expected = "export HTTPS_PROXY='" + url + "'\nexport https_proxy='" + url + "'\n" +
                         "export NO_PROXY='localhost,127.0.0.1,::1'\n"
                         "export no_proxy='localhost,127.0.0.1,::1'\n"
                         "export NODE_USE_ENV_PROXY='1'\n"
                         "export GIT_HTTP_PROXY_AUTHMETHOD='basic'\n";
  for (const char* name :
       {"NODE_EXTRA_CA_CERTS", "DENO_CERT", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
        "GIT_SSL_CAINFO", "PIP_CERT", "AWS_CA_BUNDLE", "CARGO_HTTP_CAINFO",
        "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"}) {
    expected += "export " + std::string(name) + "='" + bundle + "'\n";
  }
  EXPECT_EQ(first.out, expected);

  auto second = run({"env", "--format", "sh"},
                    {{"TARNVALE_PROXY_LISTEN", "::1"}, {"TARNVALE_PROXY_PORT", "2001"}});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(read_file(installed("proxy-auth")), token);

  auto fish = run({"env", "--format=fish"});
  EXPECT_EQ(fish.exit_code, 0);
  EXPECT_TRUE(
      fish.out.starts_with("set -gx HTTPS_PROXY 'http://tarnvale:" + token + "@127.0.0.1:1983'\n"))
      << fish.out;
}

TEST_F(AgentCommandsTest, ArgumentsTheCommandsDoNotTakeShowTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"env", "--format", "xml"},
      {"env", "--format"},
      {"env", "json"},
      {"env", "--format", "sh", "x"},
      {"run"},
      {"run", "--"},
      {"run", "-c", "true"},
      {"env", "--format", "sh", "--format", "sh"},
      {"env", "--agent", "a", "--agent", "a"},
      {"env", "--agent"},
      {"run", "--agent", "a"},
      {"run", "--agent", "a", "--agent", "b", "true"},
      {"agent"},
      {"agent", "show", "a"},
      {"agent", "add"},
      {"agent", "add", "a", "--allow"},
      {"agent", "add", "a", "{\"titles\": [\"x\"]}"},
      {"agent", "list", "a"},
      {"agent", "remove", "a", "b"},
      {"agent", "allow", "a"},
      {"agent", "deny", "a", "{}", "{}"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
  }
  EXPECT_EQ(list_dir(dir / "install"), "tarnvale-proxy\n");
}

TEST_F(AgentCommandsTest, EnvWithAnUnreadableTrustSourceFailsAndWritesNoBundle) {
  auto result = run({"env"}, {{"SSL_CERT_FILE", (dir / "missing.pem").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "TR-5008: trust anchors " + (dir / "missing.pem").string() +
                            ": No such file or directory; point SSL_CERT_FILE at a readable PEM "
                            "bundle\n");
  EXPECT_FALSE(fs::exists(installed("ca-bundle.pem")));
}

TEST_F(AgentCommandsTest, RunWithoutAProxyStartsNothing) {
  const std::string port = closed_port();
  const fs::path marker = dir / "marker";
  auto result = run({"run", "--", "touch", marker.string()}, {{"TARNVALE_PROXY_PORT", port}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "TR-5011: nothing accepts connections on 127.0.0.1:" + port +
                            " (Connection refused); start the proxy first: " + proxy.string() +
                            " serve\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AgentCommandsTest, RunGivesTheCommandTheEnvironmentAndItsStatus) {
  Listener proxy_stand_in;
  const fs::path out = dir / "seen";
  // `sh` is found through PATH; the command's status is run's status.
  auto result =
      run({"run", "sh", "-c",
           "printf '%s\\n' \"$HTTPS_PROXY\" \"$SSL_CERT_FILE\" \"$KEPT\" \"$0\" > \"$1\"; "
           "exit 7",
           "name", out.string()},
          {{"TARNVALE_PROXY_PORT", proxy_stand_in.port()},
           {"KEPT", "kept"},
           {"HTTPS_PROXY", "http://elsewhere:1"}});
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const std::string token = read_file(installed("proxy-auth"));
  EXPECT_EQ(read_file(out), "http://tarnvale:" + token + "@127.0.0.1:" + proxy_stand_in.port() +
                                "\n" + installed("ca-bundle.pem").string() + "\nkept\nname\n");

  // "--" ends run's own arguments: a command named like an option is still a command.
  auto not_found =
      run({"run", "--", "-no-such-command"}, {{"TARNVALE_PROXY_PORT", proxy_stand_in.port()}});
  EXPECT_EQ(not_found.exit_code, 127);
  EXPECT_EQ(not_found.err, "TR-5012: cannot run -no-such-command: No such file or directory\n");
  write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  auto refused = run({"run", (dir / "not-executable").string()},
                     {{"TARNVALE_PROXY_PORT", proxy_stand_in.port()}});
  EXPECT_EQ(refused.exit_code, 126);
  EXPECT_EQ(refused.err,
            "TR-5012: cannot run " + (dir / "not-executable").string() + ": Permission denied\n");
}

// refusal: serve's TR-5010 line for a non-loopback host without the opt-in.
std::string refusal(const std::string& host) {
  return "TR-5010: refusing to bind " + host +
         ": not loopback and the proxy has no transport TLS, so its Basic-auth token would "
         "cross the network in cleartext. Bind 127.0.0.1 or ::1, or create an owner-only "
         "proxy-allow-private file next to the binary only if " +
         host + " is a trusted private network (VPN/Tailscale).\n";
}

// env and run check the listen address exactly as serve does, before any file is touched,
// so that an agent is never pointed at an address serve refuses.
TEST_F(AgentCommandsTest, ListenSettingsServeRefusesFailEnvAndRunTheSameWay) {
  struct Case {
    std::optional<std::string> host;  // nothing: TARNVALE_PROXY_LISTEN unset
    std::optional<std::string> port;  // nothing: TARNVALE_PROXY_PORT unset
    bool allow_private;
    std::string error;  // serve's whole line, or (ending in ": ") its beginning
  };
  auto bad_port = [](const std::string& address) {
    return "TR-5010: bind " + address + ": the port must be a number from 1 to 65535\n";
  };
  const std::vector<Case> cases = {
      {"127.0.0.1;x", {}, false, refusal("127.0.0.1;x")},
      {"0.0.0.0", "2001", false, refusal("0.0.0.0")},
      // A name that does not resolve: the resolver's own reason, whatever it is.
      {"127.0.0.1;x", {}, true, "TR-5010: bind 127.0.0.1;x:1983: "},
      {{}, "1983x", false, bad_port("127.0.0.1:1983x")},
      {{}, "http", false, bad_port("127.0.0.1:http")},
      // The resolver would wrap it to 4464, take the sign, or pick any free port.
      {{}, "70000", false, bad_port("127.0.0.1:70000")},
      {{}, "+1983", false, bad_port("127.0.0.1:+1983")},
      {{}, "0", false, bad_port("127.0.0.1:0")},
      {{}, "", false, bad_port("127.0.0.1:")},
      {"::1", "99999999999", false, bad_port("::1:99999999999")},
  };
  const fs::path marker = dir / "marker";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(unset)") + " " + c.port.value_or("(unset)") +
                 (c.allow_private ? " with the opt-in" : ""));
    std::map<std::string, std::string> env;
    if (c.host) env["TARNVALE_PROXY_LISTEN"] = *c.host;
    if (c.port) env["TARNVALE_PROXY_PORT"] = *c.port;
    if (c.allow_private) write_file(installed("proxy-allow-private"), "");
    const std::string before = list_dir(dir / "install");

    auto serve = run({"serve"}, env);
    EXPECT_EQ(serve.exit_code, 1);
    EXPECT_EQ(serve.out, "");
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(serve.err.starts_with(c.error)) << serve.err;
    } else {
      EXPECT_EQ(serve.err, c.error);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"env"}, {"run", "--", "touch", marker.string()}}) {
      SCOPED_TRACE(args[0]);
      auto result = run(args, env);
      EXPECT_EQ(result.exit_code, 1);
      // Its size only: what env would print holds the proxy token.
      EXPECT_EQ(result.out.size(), 0u);
      EXPECT_EQ(result.err, serve.err);
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(list_dir(dir / "install"), before);
    fs::remove(installed("proxy-allow-private"));
  }

  // With the opt-in, a non-loopback address serve would bind is env's URL, without serve's
  // WARNING.
  write_file(installed("proxy-allow-private"), "");
  auto allowed =
      run({"env"}, {{"TARNVALE_PROXY_LISTEN", "0.0.0.0"}, {"TARNVALE_PROXY_PORT", "2001"}});
  EXPECT_EQ(allowed.exit_code, 0);
  EXPECT_EQ(allowed.err, "");
  EXPECT_TRUE(allowed.out.starts_with("export HTTPS_PROXY='http://tarnvale:" +
                                      read_file(installed("proxy-auth")) + "@0.0.0.0:2001'\n"))
      << "env's first line is not the proxy URL";
}

TEST(CheckProxyListening, EndsAtItsDeadlineWhenNobodyAnswers) {
  // A full accept queue: the kernel drops further connection attempts, so a connect waits
  // until its caller gives up.
  Listener full(0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(full.port())));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  auto result = cli::check_proxy_listening(loopback({full.port()}), std::chrono::milliseconds(300));
  for (int fd : queued) ::close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no answer within 300 ms");

  // Each endpoint is tried in turn; the last one's reason is the check's.
  Listener open;
  const std::string closed = closed_port();
  EXPECT_TRUE(cli::check_proxy_listening(loopback({closed, open.port()})).has_value());
  EXPECT_EQ(cli::check_proxy_listening(loopback({closed})).error(), "Connection refused");
}

}  // namespace
}  // namespace tarnvale::testing
