// The init command on the real executable: piped enrollment with the confirmation
// variable, every refusal leaving the directory as it was, and the interactive flow on a
// real pseudo-terminal (driven by tests/main/pty_drive.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "libs/core/config.hpp"
#include "libs/core/errors.hpp"
#include "tests/main/enrollment_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfirm = "TARNVALE_PROXY_CONFIRM_VAULT";
constexpr const char* kHost = "vault.example.test";
constexpr const char* kEscapedHost = "vault\x1b[31m.test";        // as the blob carries it
constexpr const char* kShownEscapedHost = "vault\\x1b[31m.test";  // as every message shows it

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

class InitTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path proxy = copy_proxy_into(dir.path());
  fs::path conf = fs::canonical(dir.path()) / "tarnvale.conf";
  OperatorKey key;
  std::string blob = seal_blob(key, blob_json(kHost));

  // init: runs `tarnvale-proxy init` with piped input and, if given, the confirmation.
  ProcessResult init(const std::string& input, std::optional<std::string> confirm) {
    ProcessOptions options;
    options.stdin_data = input;
    if (confirm) {
      options.env[kConfirm] = *confirm;
    } else {
      options.unset_env.push_back(kConfirm);
    }
    return run_process(proxy, {"init"}, options);
  }

  std::string result_lines(std::string_view shown_url) const {
    return "Enrolled against vault " + std::string(shown_url) + "\nVault ID " +
           std::string(kVaultIdHex) + "\nConfig " + conf.string() +
           "\nTry: tarnvale-proxy ca > ca.pem   then   tarnvale-proxy serve\n";
  }

  std::string missing_confirmation(std::string_view shown) const {
    return "TR-5005: refusing to enroll non-interactively without confirming the vault host. "
           "This blob would bind the agent to '" +
           std::string(shown) +
           "', which the key does not vouch for. If that is your vault, re-run with "
           "TARNVALE_PROXY_CONFIRM_VAULT='" +
           std::string(shown) + "'.\n";
  }

  std::string mismatch(std::string_view shown, std::string_view said) const {
    return "TR-5005: refusing to enroll: the token names vault host '" + std::string(shown) +
           "' but TARNVALE_PROXY_CONFIRM_VAULT says '" + std::string(said) + "'. If '" +
           std::string(shown) +
           "' is genuinely your vault, set TARNVALE_PROXY_CONFIRM_VAULT to it; if it is not, "
           "the token is not from your vault \u2014 do not use it.\n";
  }
};

TEST_F(InitTest, PipedEnrollmentWithConfirmationWritesTheSealedFile) {
  auto result = init(blob + "\n" + key.text + "\n", "  VAULT.Example.TEST \t");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, result_lines("https://vault.example.test"));
  EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\ntarnvale.conf\n");
  EXPECT_EQ(file_mode(conf), 0600u);

  auto loaded = core::load_config(conf);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->vault_url, "https://vault.example.test");
  EXPECT_EQ(core::hex_encode(loaded->l2.view()), kL2Hex);

  // Enrollment never overwrites: a second run stops at the path check.
  std::string before = read_file(conf);
  auto again = init(blob + "\n" + key.text + "\n", kHost);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "TR-5006: " + conf.string() + " already exists; delete it to re-initialize\n");
  EXPECT_EQ(read_file(conf), before);
}

TEST_F(InitTest, WithoutConfirmationNothingIsWritten) {
  auto missing = init(blob + "\n" + key.text + "\n", std::nullopt);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, missing_confirmation(kHost));

  auto other = init(blob + "\n" + key.text + "\n", " evil.example\x07 ");
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, mismatch(kHost, "evil.example\\x07"));
  EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\n");
}

TEST_F(InitTest, HostWithAnEscapeIsShownEscapedAndComparedAsItIs) {
  blob = seal_blob(key, blob_json("vault\\u001b[31m.test"));
  std::string input = blob + "\n" + key.text + "\n";

  EXPECT_EQ(init(input, std::nullopt).err, missing_confirmation(kShownEscapedHost));
  // The escaped text the operator saw is not the host itself (and, backslashes being
  // left alone by the log filter, it is shown exactly as typed).
  EXPECT_EQ(init(input, kShownEscapedHost).err, mismatch(kShownEscapedHost, kShownEscapedHost));
  EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\n");

  auto result = init(input, kEscapedHost);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, result_lines("https://vault\\x1b[31m.test"));
}

TEST_F(InitTest, ExistingOrLinkedConfigurationStopsBeforeReading) {
  write_file(conf, "not mine");
  auto exists = init("", kHost);
  EXPECT_EQ(exists.exit_code, 1);
  EXPECT_EQ(exists.err,
            "TR-5006: " + conf.string() + " already exists; delete it to re-initialize\n");
  EXPECT_EQ(read_file(conf), "not mine");

  fs::remove(conf);
  fs::create_symlink(dir / "elsewhere", conf);
  auto linked = init(blob + "\n" + key.text + "\n", kHost);
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err,
            "TR-5003: " + conf.string() + " is a symlink; refusing to write through it\n");
  EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\ntarnvale.conf\n");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(InitTest, WrongKeyShowsTheDebugFormOfTheRejection) {
  OperatorKey other;
  auto result = init(blob + "\n" + other.text + "\n", kHost);
  core::CliError expected{core::errors::kEnrollmentInvalid,
                          "enrollment blob did not authenticate \u2014 wrong key or corrupt blob"};
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "TR-5005: bad enrollment blob: " + core::debug(expected) + "\n");
  EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\n");
}

TEST_F(InitTest, BadInputOfEveryKindLeavesTheDirectoryAsItWas) {
  const std::string tampered = blob.substr(0, 40) + (blob[40] == 'A' ? "B" : "A") + blob.substr(41);
  struct Case {
    const char* name;
    std::string input;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"no input at all", "", "TR-5005: enrollment key is required\n"},
      {"empty key line", blob + "\n\n", "TR-5005: enrollment key is required\n"},
      {"blob not base64url", "***\n" + key.text + "\n",
       "TR-5005: bad enrollment blob: CliError { err: TarnvaleError { code: \"TR-2001\""},
      {"short key", blob + "\n" + key.text.substr(0, 40) + "\n",
       "TR-5005: bad enrollment blob: CliError {"},
      {"tampered blob", tampered + "\n" + key.text + "\n",
       "TR-5005: bad enrollment blob: CliError {"},
      {"oversized blob line", std::string(70000, 'A') + "\n" + key.text + "\n",
       "TR-5005: bad enrollment blob: CliError {"},
      {"input that is not UTF-8", blob + "\xff\n" + key.text + "\n",
       "TR-5004: read stdin: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = init(c.input, kHost);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_EQ(result.err.find(key.text), std::string::npos);
    EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\n");
  }
}

TEST_F(InitTest, AFailedWriteIsReportedWithTheConfigError) {
  fs::create_directories(dir / "tarnvale.conf.tmp" / "inside");
  auto result = init(blob + "\n" + key.text + "\n", kHost);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "TR-5003: TR-2002: writing temp config: Is a directory\n");
  EXPECT_FALSE(fs::exists(conf));
}

// Terminal runs: the scenario is handed to the pty driver, which reports as JSON.
struct TerminalRun {
  int exit_code = -1;
  std::string out;
  std::string shown;  // everything the terminal displayed, line ends without "\r"
  std::string failed;
};

TerminalRun drive(const fs::path& proxy, const nlohmann::json& scenario) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = run_process(
      "/usr/bin/python3",
      {TARNVALE_SOURCE_DIR "/tests/main/pty_drive.py", proxy.string(), scenario.dump()}, options);
  TerminalRun run;
  try {
    auto report = nlohmann::json::parse(result.out);
    run.exit_code = report["exit"].get<int>();
    run.out = report["stdout"].get<std::string>();
    run.shown = without_cr(report["terminal"].get<std::string>());
    if (!report["failed"].is_null()) run.failed = report["failed"].dump();
  } catch (const std::exception& e) {
    run.failed =
        std::string("driver output unreadable: ") + e.what() + "\n" + result.out + result.err;
  }
  return run;
}

// operator_steps: an operator who pastes the blob and the key while echo is off and then
// answers the question once echo is back.
nlohmann::json operator_steps(const std::string& blob, const std::string& key,
                              const std::string& answer) {
  return nlohmann::json::array({
      {"expect", "Paste enrollment blob, then press Enter: "},
      {"echo", false},
      {"type", blob + "\n"},
      {"expect", "Enrollment key: "},
      {"echo", false},
      {"type", key + "\n"},
      {"expect", "[yes/no] "},
      {"echo", true},
      {"type", answer + "\n"},
  });
}

std::string interactive_text(std::string_view shown) {
  return "Paste enrollment blob, then press Enter: \nEnrollment key: \n"
         "\n  This token enrolls the agent against vault:\n\n      " +
         std::string(shown) +
         "\n\n"
         "  Your key authenticated the blob \u2014 NOT this host. If you did not get\n"
         "  this blob from your own vault operator, answering yes hands your\n"
         "  agent's credential resolution to whoever did.\n"
         "  Enroll against " +
         std::string(shown) + "? [yes/no] ";
}

TEST_F(InitTest, TerminalOperatorConfirmsWithoutSeeingTheSecrets) {
  for (const std::string answer : {"Y", "yes", " YES "}) {
    SCOPED_TRACE(answer);
    fs::remove(conf);
    auto run =
        drive(proxy, {{"unset", {kConfirm}}, {"steps", operator_steps(blob, key.text, answer)}});
    ASSERT_EQ(run.failed, "") << run.shown;
    EXPECT_EQ(run.exit_code, 0);
    // Prompts and the question went to the terminal; the typed answer was echoed, the
    // secrets were not.
    EXPECT_EQ(run.shown, interactive_text(kHost) + answer + "\n");
    EXPECT_EQ(run.out, result_lines("https://vault.example.test"));
    EXPECT_EQ(file_mode(conf), 0600u);
  }
}

TEST_F(InitTest, TerminalOperatorDeclinesAnythingButYes) {
  // On a terminal the question is always asked; the variable does not answer it.
  for (const std::string answer : {"yep", "n", ""}) {
    SCOPED_TRACE(answer);
    auto run = drive(
        proxy, {{"env", {{kConfirm, kHost}}}, {"steps", operator_steps(blob, key.text, answer)}});
    ASSERT_EQ(run.failed, "") << run.shown;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.shown, interactive_text(kHost) + answer +
                             "\nTR-5005: enrollment declined; nothing was written. Vault '" +
                             kHost + "' was not trusted.\n");
    EXPECT_EQ(list_dir(dir.path()), "tarnvale-proxy\n");
  }
}

TEST_F(InitTest, TerminalShowsAnEscapedHostEscaped) {
  blob = seal_blob(key, blob_json("vault\\u001b[31m.test"));
  auto run = drive(proxy, {{"steps", operator_steps(blob, key.text, "no")}});
  ASSERT_EQ(run.failed, "") << run.shown;
  EXPECT_EQ(run.shown, interactive_text(kShownEscapedHost) +
                           "no\nTR-5005: enrollment declined; nothing was written. Vault '" +
                           kShownEscapedHost + "' was not trusted.\n");
}

TEST_F(InitTest, TerminalSeesNoPromptWhenTheConfigurationExists) {
  write_file(conf, "x");
  auto run = drive(proxy, {{"steps", nlohmann::json::array()}});
  ASSERT_EQ(run.failed, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.shown,
            "TR-5006: " + conf.string() + " already exists; delete it to re-initialize\n");
}

}  // namespace
}  // namespace tarnvale::testing
