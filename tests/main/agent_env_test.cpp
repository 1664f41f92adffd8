// The agent's environment: the proxy URL, the variables, and the four printed forms, each
// read back by its real reader (sh, fish, python-dotenv, a JSON parser).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/main/agent_env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::TempDir;

TEST(ProxyUrl, BracketsIpv6AndEncodesTheToken) {
  const std::string hex(64, 'a');
  struct Case {
    ListenAddress listen;
    std::string token;
    std::string url;
  };
  const Case cases[] = {
      {{"127.0.0.1", "1983"}, hex, "http://tarnvale:" + hex + "@127.0.0.1:1983"},
      {{"localhost", "8080"}, "t", "http://tarnvale:t@localhost:8080"},
      {{"::1", "1983"}, "t", "http://tarnvale:t@[::1]:1983"},
      {{"fe80::1%lo", "1983"}, "t", "http://tarnvale:t@[fe80::1%25lo]:1983"},
      // An operator's own token may hold anything; the URL carries it percent-encoded.
      {{"127.0.0.1", "1983"},
       "my tok:en@/%~_-.Ü",
       "http://tarnvale:my%20tok%3Aen%40%2F%25~_-.%C3%9C@127.0.0.1:1983"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen.text());
    EXPECT_EQ(proxy_url(c.listen, "tarnvale", c.token), c.url);
  }
  EXPECT_EQ(proxy_url({"127.0.0.1", "1983"}, "ci-bot.2_x", hex),
            "http://ci-bot.2_x:" + hex + "@127.0.0.1:1983");
}

TEST(AgentVariables, ProxyNoProxyAndTheBundleForEveryTrustVariable) {
  auto variables = agent_variables({"::1", "1983"}, "tarnvale", "tok", "/opt/tv/ca-bundle.pem");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : variables) got.emplace_back(std::string(v.name), v.value);
  const std::string url = "http://tarnvale:tok@[::1]:1983";
  const std::string bundle = "/opt/tv/ca-bundle.pem";
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"HTTPS_PROXY", url},
                     {"https_proxy", url},
                     {"NO_PROXY", "localhost,127.0.0.1,::1"},
                     {"no_proxy", "localhost,127.0.0.1,::1"},
                     {"NODE_USE_ENV_PROXY", "1"},
                     {"GIT_HTTP_PROXY_AUTHMETHOD", "basic"},
                     {"NODE_EXTRA_CA_CERTS", bundle},
                     {"DENO_CERT", bundle},
                     {"SSL_CERT_FILE", bundle},
                     {"REQUESTS_CA_BUNDLE", bundle},
                     {"CURL_CA_BUNDLE", bundle},
                     {"GIT_SSL_CAINFO", bundle},
                     {"PIP_CERT", bundle},
                     {"AWS_CA_BUNDLE", bundle},
                     {"CARGO_HTTP_CAINFO", bundle},
                     {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", bundle},
                 }));
}

TEST(FormatVariables, ExactFormOfEachFormat) {
  const std::vector<EnvVar> variables = {{"A", "it's \\ \"x\""}, {"B", "1\n2\r\\\""}};
  const std::pair<EnvFormat, std::string> cases[] = {
      {EnvFormat::kSh, "export A='it'\\''s \\ \"x\"'\nexport B='1\n2\r\\\"'\n"},
      {EnvFormat::kFish, "set -gx A 'it\\'s \\\\ \"x\"'\nset -gx B '1\n2\r\\\\\"'\n"},
      {EnvFormat::kDotenv, "A='it\\'s \\\\ \"x\"'\nB=\"1\\n2\\r\\\\\\\"\"\n"},
      {EnvFormat::kJson,
       "{\n  \"A\": \"it's \\\\ \\\"x\\\"\",\n  \"B\": \"1\\n2\\r\\\\\\\"\"\n}\n"},
  };
  for (const auto& [format, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_variables(variables, format).value(), text);
  }
  EXPECT_EQ(parse_env_format("json"), EnvFormat::kJson);
  EXPECT_EQ(parse_env_format("JSON"), std::nullopt);
  EXPECT_EQ(parse_env_format(""), std::nullopt);
}

TEST(FormatVariables, JsonRefusesAValueThatIsNotUtf8) {
  const std::vector<EnvVar> variables = {{"SSL_CERT_FILE", "/opt/\xff/ca-bundle.pem"}};
  auto json = format_variables(variables, EnvFormat::kJson);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(display(json.error()),
            "TR-5009: the value of SSL_CERT_FILE is not UTF-8, which JSON cannot carry; use "
            "--format sh, fish or dotenv");
  EXPECT_EQ(format_variables(variables, EnvFormat::kSh).value(),
            "export SSL_CERT_FILE='/opt/\xff/ca-bundle.pem'\n");
}

// Every character a path may hold that means something to one of the readers.
const std::string kAwkwardPath =
    "/tmp/it's \"quoted\" \\back\\ $HOME ${HOME} `id` $(id) !1 *?[a] {x,y} (p);&|<> #~ %s "
    "\ttab\nline\rcr \u00fcn\u00efc\u00f6de -x/ca-bundle.pem";

// ReadBack: each format written to a file and read by its own reader, which prints the
// values of the names asked for, each followed by a NUL.
class ReadBack : public ::testing::Test {
 protected:
  std::vector<std::string> read_back(EnvFormat format) {
    auto text = format_variables(variables, format);
    EXPECT_TRUE(text.has_value());
    fs::path file = dir / "vars";
    testing::write_file(file, text.value_or(""));
    testing::ProcessResult result;
    switch (format) {
      case EnvFormat::kSh:
        result = run_process(
            "/bin/sh", {"-c", ". \"$1\"; printf '%s\\0' \"$SSL_CERT_FILE\" \"$NO_PROXY\"", "sh",
                        file.string()});
        break;
      case EnvFormat::kFish:
        result = run_process("/usr/bin/fish", {"--no-config", "-c",
                                               "source $argv[1]; and string join0 -- "
                                               "$SSL_CERT_FILE $NO_PROXY",
                                               file.string()});
        break;
      case EnvFormat::kDotenv:
        result = run_process("/usr/bin/python3",
                             {"-c",
                              "import dotenv, sys\n"
                              "v = dotenv.dotenv_values(sys.argv[1], interpolate=False)\n"
                              "sys.stdout.buffer.write(''.join(v[n] + '\\0' for n in "
                              "('SSL_CERT_FILE', 'NO_PROXY')).encode())\n",
                              file.string()});
        break;
      case EnvFormat::kJson: {
        auto object = nlohmann::json::parse(text.value_or("{}"));
        return {object["SSL_CERT_FILE"].get<std::string>(), object["NO_PROXY"].get<std::string>()};
      }
    }
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> values;
    for (std::size_t start = 0, end; (end = result.out.find('\0', start)) != std::string::npos;
         start = end + 1) {
      values.push_back(result.out.substr(start, end - start));
    }
    return values;
  }

  TempDir dir;
  std::vector<EnvVar> variables = {{"SSL_CERT_FILE", kAwkwardPath},
                                   {"NO_PROXY", "localhost,127.0.0.1,::1"}};
};

TEST_F(ReadBack, EveryReaderGetsTheValuesByteForByte) {
  const std::vector<std::string> expected = {kAwkwardPath, "localhost,127.0.0.1,::1"};
  for (auto format : {EnvFormat::kSh, EnvFormat::kFish, EnvFormat::kDotenv, EnvFormat::kJson}) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_EQ(read_back(format), expected);
  }
}

}  // namespace
}  // namespace tarnvale::cli
