// `agent` on the real executable: each command's status, output and file; refused input
// that leaves the file byte for byte as it was; commands run at the same time; and the
// named agent's credential in what `env --agent` and `run --agent` hand out.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace tarnvale::testing {
namespace {

namespace fs = std::filesystem;

const std::regex kTokenLine("[0-9a-f]{64}\n");
constexpr std::string_view kReadOnly =
    R"({"titles": ["GitHub*"], "methods": ["GET", "HEAD"], "paths": ["/repos/"]})";

class NamedAgentsTest : public ::testing::Test {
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

  // agent: runs `agent ARGS...`, expecting success.
  std::string agent(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"agent"};
    full.insert(full.end(), args.begin(), args.end());
    auto result = run(full);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  fs::path file() const { return dir / "install" / "proxy-agents.json"; }
  nlohmann::json document() const { return nlohmann::json::parse(read_file(file())); }

  TempDir dir;
  TestPki pki;
  fs::path proxy;
};

TEST_F(NamedAgentsTest, EachCommandChangesTheFileAndOnlyAddAndRotatePrintAToken) {
  EXPECT_EQ(agent({"list"}), "");
  EXPECT_FALSE(fs::exists(file()));

  const std::string token = agent({"add", "ci-bot", "--allow", std::string(kReadOnly)});
  ASSERT_TRUE(std::regex_match(token, kTokenLine)) << token;
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(document()["agents"]["ci-bot"]["token"], token.substr(0, 64));
  EXPECT_TRUE(
      std::regex_match(agent({"add", "deploy", "--allow", R"({"titles": ["Deploy"]})",
                              R"({"titles": ["Hook"]})", "--allow={\"titles\": [\"Deploy\"]}"}),
                       kTokenLine));

  const std::string listed = agent({"list"});
  EXPECT_EQ(listed,
            "ci-bot\t[{\"titles\":[\"GitHub*\"],\"methods\":[\"GET\",\"HEAD\"],\"paths\":[\"/"
            "repos/\"]}]\n"
            "deploy\t[{\"titles\":[\"Deploy\"]},{\"titles\":[\"Hook\"]}]\n");
  EXPECT_FALSE(listed.contains(token.substr(0, 64)));

  EXPECT_EQ(agent({"allow", "ci-bot", R"({"titles": ["Slack"]})"}), "");
  EXPECT_EQ(agent({"allow", "ci-bot", R"({"titles": ["Slack"]})"}), "");  // has it already
  EXPECT_EQ(document()["agents"]["ci-bot"]["rules"].size(), 2u);
  // A rule is found again whatever the order of its lists.
  EXPECT_EQ(agent({"deny", "ci-bot", R"({"paths": ["/repos/"], "methods": ["HEAD", "GET"],
                                         "titles": ["GitHub*"]})"}),
            "");
  EXPECT_EQ(document()["agents"]["ci-bot"]["rules"],
            nlohmann::json::parse(R"([{"titles": ["Slack"]}])"));

  const std::string rotated = agent({"rotate", "ci-bot"});
  ASSERT_TRUE(std::regex_match(rotated, kTokenLine));
  EXPECT_NE(rotated, token);
  EXPECT_EQ(document()["agents"]["ci-bot"]["token"], rotated.substr(0, 64));
  EXPECT_EQ(document()["agents"]["ci-bot"]["rules"].size(), 1u);  // the rules stay

  EXPECT_EQ(agent({"remove", "deploy"}), "");
  EXPECT_FALSE(document()["agents"].contains("deploy"));
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(list_dir(dir / "install"),
            "proxy-agents.json\nproxy-agents.json.lock\ntarnvale-proxy\n");
}

TEST_F(NamedAgentsTest, RefusedInputGetsItsCodeAndLeavesTheFileAsItWas) {
  agent({"add", "ci-bot", "--allow", std::string(kReadOnly)});
  const std::string before = read_file(file());
  const std::string path = file().string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"agent", "add", "ci-bot"},
       "TR-5020: agent 'ci-bot' exists already; a new token: tarnvale-proxy agent rotate "
       "ci-bot\n"},
      {{"agent", "add", "CI"},
       "TR-5018: agent name 'CI' is not 1 to 64 of a-z, 0-9, '.', '_' and '-'\n"},
      {{"agent", "add", std::string(65, 'a')},
       "TR-5018: agent name '" + std::string(64, 'a') +
           "...' is not 1 to 64 of a-z, 0-9, '.', '_' and '-'\n"},
      {{"agent", "add", "tarnvale"},
       "TR-5018: 'tarnvale' is the seed agent, whose token is proxy-auth; choose another "
       "name\n"},
      {{"agent", "add", "new", "--allow", R"({"titles": ["a"], "methods": "GET"})"},
       "TR-5021: RULE: `methods` must be a non-empty array of texts\n"},
      {{"agent", "add", "new", "--allow", "{\"titles\": [\"a\"]"},
       "TR-5021: RULE: parse error at line 1, column 17: syntax error while parsing object - "
       "unexpected end of input; expected '}'\n"},
      {{"agent", "allow", "ci-bot", R"({"titles": ["a"], "title": ["b"]})"},
       "TR-5021: RULE: unknown member `title` in a rule; expected `titles`, `methods`, "
       "`paths`\n"},
      {{"agent", "deny", "ci-bot", R"({"titles": ["GitHub*"]})"},
       "TR-5021: agent 'ci-bot' has no rule {\"titles\":[\"GitHub*\"]}\n"},
      {{"agent", "remove", "nobody"}, "TR-5019: no agent named 'nobody' in " + path + "\n"},
      {{"agent", "rotate", "nobody"}, "TR-5019: no agent named 'nobody' in " + path + "\n"},
      {{"agent", "allow", "nobody", R"({"titles": ["a"]})"},
       "TR-5019: no agent named 'nobody' in " + path + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto result = run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(file()), before);
  }

  // A file that does not parse is refused by every command and kept as it is.
  write_file(file(), "{\"agents\": {\"ci-bot\": ", 0600);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"agent", "list"},
                                               {"agent", "add", "new"},
                                               {"agent", "remove", "ci-bot"},
                                               {"env", "--agent", "ci-bot"}}) {
    SCOPED_TRACE(args[1]);
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("TR-5017: " + path + ": parse error")) << result.err;
    EXPECT_EQ(read_file(file()), "{\"agents\": {\"ci-bot\": ");
  }
}

TEST_F(NamedAgentsTest, TwentyAddsAtOnceLeaveAllTwentyAgents) {
  constexpr int kAdds = 20;
  std::vector<ProcessResult> results(kAdds);
  std::vector<std::thread> adds;
  for (int i = 0; i < kAdds; ++i) {
    adds.emplace_back([&, i] { results[i] = run({"agent", "add", "a" + std::to_string(i)}); });
  }
  for (auto& add : adds) add.join();
  std::set<std::string> tokens;
  for (const auto& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, kTokenLine));
    tokens.insert(result.out);
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kAdds));
  const auto agents = document()["agents"];
  EXPECT_EQ(agents.size(), static_cast<std::size_t>(kAdds));
  for (int i = 0; i < kAdds; ++i) {
    const auto& token = results[i].out;
    EXPECT_EQ(agents["a" + std::to_string(i)]["token"], token.substr(0, 64));
  }
  EXPECT_EQ(file_mode(file()), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(list_dir(dir / "install"),
            "proxy-agents.json\nproxy-agents.json.lock\ntarnvale-proxy\n");
}

// Listener: a TCP socket on 127.0.0.1 that listens and never accepts.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(NamedAgentsTest, EnvAndRunHandOutTheNamedAgentsCredential) {
  const std::string token = agent({"add", "ci-bot"}).substr(0, 64);
  auto env = run({"env", "--format=dotenv", "--agent", "ci-bot"});
  ASSERT_EQ(env.exit_code, 0) << env.err;
  EXPECT_TRUE(env.out.starts_with("HTTPS_PROXY='http://ci-bot:" + token + "@127.0.0.1:1983'\n"))
      << env.out;
  EXPECT_FALSE(fs::exists(dir / "install" / "proxy-auth"));  // the seed's token is not needed

  auto seed = run({"env", "--agent", "tarnvale"});
  ASSERT_EQ(seed.exit_code, 0) << seed.err;
  EXPECT_TRUE(seed.out.contains("http://tarnvale:" + read_file(dir / "install" / "proxy-auth")));

  Listener proxy_stand_in;
  const fs::path seen = dir / "seen";
  auto ran = run({"run", "--agent", "ci-bot", "--", "sh", "-c",
                  "printf %s \"$HTTPS_PROXY\" > \"$0\"", seen.string()},
                 {{"TARNVALE_PROXY_PORT", proxy_stand_in.port()}});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(read_file(seen), "http://ci-bot:" + token + "@127.0.0.1:" + proxy_stand_in.port());

  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"env", "--agent", "nobody"},
       "TR-5019: no agent named 'nobody' in " + file().string() +
           "; add it with: tarnvale-proxy agent add nobody\n"},
      {{"env", "--agent=No Body"},
       "TR-5018: agent name 'No Body' is not 1 to 64 of a-z, 0-9, '.', '_' and '-'\n"},
      {{"run", "--agent", "nobody", "true"},
       "TR-5019: no agent named 'nobody' in " + file().string() +
           "; add it with: tarnvale-proxy agent add nobody\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto result = run(c.args, {{"TARNVALE_PROXY_PORT", proxy_stand_in.port()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace tarnvale::testing
