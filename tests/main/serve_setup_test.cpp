// The decisions `serve` makes before it listens: token file, credential, listen policy,
// the waits from the environment, the decision log, banner.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "libs/core/codec.hpp"
#include "src/main/serve_setup.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::cli {
namespace {

using testing::TempDir;

TEST(IsLoopbackHost, OnlyTheExactLoopbackForms) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"::1", true},
      {"localhost", true},       {"127.0.0.2", true},
      {"127.255.255.254", true}, {"LOCALHOST", false},
      {"[::1]", false},          {"::ffff:127.0.0.1", false},
      {"0.0.0.0", false},        {"128.0.0.1", false},
      {"localhost.", false},     {"::1%lo", false},
      {"0:0:0:0:0:0:0:1", true}, {"", false},
      {"127.1", false},          {" 127.0.0.1", false},
  };
  for (auto [host, loopback] : cases) {
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  }
}

// The default port is checked here rather than by a run of `serve`, so that the tests never
// bind 1983 (a proxy a developer runs there would make them fail).
TEST(ListenAddressFromEnv, DefaultsAreLoopbackAnd1983AndEachVariableOverridesItsPart) {
  ::unsetenv("TARNVALE_PROXY_LISTEN");
  ::unsetenv("TARNVALE_PROXY_PORT");
  EXPECT_EQ(listen_address_from_env().text(), "127.0.0.1:1983");
  ::setenv("TARNVALE_PROXY_PORT", "4000", 1);
  EXPECT_EQ(listen_address_from_env().text(), "127.0.0.1:4000");
  ::setenv("TARNVALE_PROXY_LISTEN", "::1", 1);
  ::unsetenv("TARNVALE_PROXY_PORT");
  EXPECT_EQ(listen_address_from_env().text(), "::1:1983");
  ::unsetenv("TARNVALE_PROXY_LISTEN");
}

TEST(ProxyToken, CreatedOnceOwnerOnlyThenReused) {
  TempDir dir;
  auto first = load_or_create_proxy_token(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(core::hex_decode(*first).has_value());
  EXPECT_EQ(testing::read_file(dir / "proxy-auth"), *first);  // no line ending
  EXPECT_EQ(testing::file_mode(dir / "proxy-auth"), 0600u);
  auto second = load_or_create_proxy_token(dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

TEST(ProxyToken, OperatorTokenIsTrimmedAndFaultsAreReported) {
  TempDir dir;
  auto path = (dir / "proxy-auth").string();
  testing::write_file(dir / "proxy-auth", "  my own token\n");
  EXPECT_EQ(load_or_create_proxy_token(dir.path()).value(), "my own token");

  testing::write_file(dir / "proxy-auth", " \n\t");
  auto empty = load_or_create_proxy_token(dir.path());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(display(empty.error()), "TR-5009: " + path + " is empty; delete it to regenerate");

  testing::write_file(dir / "proxy-auth", "tok\xff");
  auto not_utf8 = load_or_create_proxy_token(dir.path());
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(display(not_utf8.error()),
            "TR-5009: " + path + " not UTF-8: invalid utf-8 sequence from index 3");

  std::filesystem::remove(dir / "proxy-auth");
  std::filesystem::create_directory(dir / "proxy-auth");
  auto unreadable = load_or_create_proxy_token(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "TR-5008");
  EXPECT_TRUE(unreadable.error().detail.starts_with("read " + path + ": "));
}

TEST(ProxyToken, UnwritableDirectoryIsAWriteError) {
  auto result = load_or_create_proxy_token("/nonexistent-dir-for-tarnvale-test");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "TR-5007");
  EXPECT_TRUE(
      result.error().detail.starts_with("write /nonexistent-dir-for-tarnvale-test/proxy-auth: "));
}

TEST(AuditLogSetting, PicksTheFileStandardErrorOrNothing) {
  TempDir dir;
  const auto own = dir / "elsewhere.log";
  struct Case {
    const char* setting;  // nullptr: unset
    bool opened;
    std::filesystem::path file;  // created by opening, when not empty
  };
  const Case cases[] = {
      {nullptr, true, dir / "audit.log"},
      {"", true, dir / "audit.log"},
      {"off", false, {}},
      {"-", true, {}},
      {own.c_str(), true, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    std::filesystem::remove(dir / "audit.log");
    std::filesystem::remove(own);
    if (c.setting) {
      ::setenv("TARNVALE_PROXY_AUDIT_LOG", c.setting, 1);
    } else {
      ::unsetenv("TARNVALE_PROXY_AUDIT_LOG");
    }
    auto log = open_audit_log(dir.path());
    ASSERT_TRUE(log.has_value()) << log.error().detail;
    EXPECT_EQ(*log != nullptr, c.opened);
    if (!c.file.empty()) {
      EXPECT_EQ(testing::file_mode(c.file), 0600u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "audit.log"));
    }
  }
  ::setenv("TARNVALE_PROXY_AUDIT_LOG", "/nonexistent-dir-for-tarnvale-test/audit.log", 1);
  auto refused = open_audit_log(dir.path());
  ::unsetenv("TARNVALE_PROXY_AUDIT_LOG");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "TR-5014");
  EXPECT_EQ(refused.error().detail,
            "audit log /nonexistent-dir-for-tarnvale-test/audit.log: No such file or directory");

  // The default path as a link: serve does not start.
  testing::write_file(dir / "elsewhere", "", 0600);
  std::filesystem::remove(dir / "audit.log");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "audit.log");
  auto linked = open_audit_log(dir.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(display(linked.error()),
            "TR-5014: audit log " + (dir / "audit.log").string() +
                ": Is a symbolic link; the decision log is never written through one");
}

TEST(ListenPolicy, RefusesNonLoopbackWithoutTheOptIn) {
  auto refused = check_listen_policy({"0.0.0.0", "1983"}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display(refused.error()),
            "TR-5010: refusing to bind 0.0.0.0: not loopback and the proxy has no transport TLS, "
            "so its Basic-auth token would cross the network in cleartext. Bind 127.0.0.1 or ::1, "
            "or create an owner-only proxy-allow-private file next to the binary only if 0.0.0.0 "
            "is a trusted private network (VPN/Tailscale).");
  EXPECT_TRUE(check_listen_policy({"0.0.0.0", "1983"}, true).has_value());
  EXPECT_TRUE(check_listen_policy({"::1", "x"}, false).has_value());
}

TEST(OptInFile, OnlyARegularFileCounts) {
  TempDir dir;
  EXPECT_FALSE(allow_private_present(dir.path()));
  std::filesystem::create_directory(dir / "proxy-allow-private");
  EXPECT_FALSE(allow_private_present(dir.path()));
  std::filesystem::remove(dir / "proxy-allow-private");
  testing::write_file(dir / "proxy-allow-private", "");
  EXPECT_TRUE(allow_private_present(dir.path()));
}

TEST(Banner, NamesTheTokenFileNeverTheToken) {
  EXPECT_EQ(
      banner({"127.0.0.1", "1983"}, "/opt/tv/proxy-auth"),
      "tarnvale-proxy " TARNVALE_VERSION
      " listening on 127.0.0.1:1983\n"
      "Point your agent at:  HTTPS_PROXY=http://tarnvale:<token>@127.0.0.1:1983\n"
      "  Token redacted above; it is stored 0600 at /opt/tv/proxy-auth.\n"
      "  e.g.  export HTTPS_PROXY=\"http://tarnvale:$(cat /opt/tv/proxy-auth)@127.0.0.1:1983\"\n");
}

TEST(InjectSetting, AllByDefaultHeadersOnRequestAnythingElseRefused) {
  ::unsetenv("TARNVALE_PROXY_INJECT");
  EXPECT_EQ(inject_places_from_env(), inject::InjectPlaces::kAll);
  struct Case {
    const char* value;
    std::optional<inject::InjectPlaces> places;
  };
  const Case cases[] = {{"all", inject::InjectPlaces::kAll},
                        {"headers", inject::InjectPlaces::kHeaders},
                        {"", std::nullopt},
                        {"Headers", std::nullopt},
                        {"all ", std::nullopt},
                        {"body", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("TARNVALE_PROXY_INJECT", c.value, 1);
    auto got = inject_places_from_env();
    if (c.places) {
      EXPECT_EQ(got, *c.places);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "TR-5016");
      EXPECT_NE(got.error().detail.find("TARNVALE_PROXY_INJECT"), std::string::npos);
    }
  }
  ::unsetenv("TARNVALE_PROXY_INJECT");
}

TEST(WaitSettings, DefaultsEachVariableInItsRangeAndMalformedValuesNamed) {
  const char* names[] = {"TARNVALE_PROXY_RESPONSE_TIMEOUT", "TARNVALE_PROXY_IDLE_TIMEOUT",
                         "TARNVALE_PROXY_WEBSOCKET_IDLE_TIMEOUT"};
  for (const char* name : names) ::unsetenv(name);
  auto defaults = wait_settings_from_env();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->response_head, std::chrono::seconds(600));
  EXPECT_EQ(defaults->body_idle, std::chrono::seconds(60));
  EXPECT_EQ(defaults->websocket_idle, std::chrono::seconds(300));
  EXPECT_EQ(wait_settings_banner(*defaults), "");

  struct Case {
    int variable;  // index into names
    std::string value;
    long long seconds;  // -1: refused
  };
  const std::vector<Case> cases = {
      {0, "0", 0},      {0, "86400", 86400},
      {0, "86401", -1}, {0, "007", 7},
      {0, "", -1},      {0, " 5", -1},
      {0, "5s", -1},    {0, "+5", -1},
      {0, "-1", -1},    {0, "99999999999999999999", -1},
      {1, "1", 1},      {1, "0", -1},
      {2, "2", 2},      {2, "0", -1},
      {2, "1e3", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(names[c.variable]) + "=" + c.value);
    ::setenv(names[c.variable], c.value.c_str(), 1);
    auto waits = wait_settings_from_env();
    ::unsetenv(names[c.variable]);
    if (c.seconds < 0) {
      ASSERT_FALSE(waits);
      EXPECT_EQ(waits.error().code, "TR-5013");
      EXPECT_EQ(waits.error().detail, std::string(names[c.variable]) + ": invalid value \"" +
                                          c.value + "\"; expected whole seconds from " +
                                          (c.variable == 0 ? "0" : "1") + " to 86400");
      continue;
    }
    ASSERT_TRUE(waits) << waits.error().detail;
    std::chrono::seconds chosen[] = {waits->response_head, waits->body_idle, waits->websocket_idle};
    EXPECT_EQ(chosen[c.variable].count(), c.seconds);
  }
}

TEST(WaitSettings, BannerNamesOnlyTheWaitsThatDifferFromTheDefaults) {
  WaitSettings waits;
  waits.websocket_idle = std::chrono::seconds(2);
  EXPECT_EQ(wait_settings_banner(waits), "  WebSocket idle timeout: 2 s\n");
  waits.response_head = std::chrono::seconds(0);
  waits.body_idle = std::chrono::seconds(90);
  EXPECT_EQ(wait_settings_banner(waits),
            "  Response head timeout: none (waits without limit)\n"
            "  Body idle timeout: 90 s\n"
            "  WebSocket idle timeout: 2 s\n");
}

}  // namespace
}  // namespace tarnvale::cli
