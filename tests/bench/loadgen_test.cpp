// The load generator's own arithmetic and parsing: a wrong percentile or a misread /proc
// line would print plausible but false figures, so these are checked here.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/proc_watch.hpp"
#include "bench/loadgen/stats.hpp"

namespace tarnvale::loadgen {
namespace {

using std::chrono::milliseconds;

std::vector<Clock::duration> ramp(int n) {
  std::vector<Clock::duration> samples;
  for (int i = 1; i <= n; ++i) samples.push_back(milliseconds(i));
  return samples;
}

TEST(LoadgenPercentile, NearestRank) {
  struct Case {
    int samples;
    double p;
    int expected_ms;
  };
  const Case cases[] = {
      {1, 50, 1},    {1, 99, 1},      {2, 50, 1},        {3, 50, 2},  {100, 50, 50},
      {100, 99, 99}, {100, 100, 100}, {1000, 99.9, 999}, {10, 90, 9}, {11, 90, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, p" << c.p);
    auto samples = ramp(c.samples);
    EXPECT_EQ(percentile(samples, c.p), milliseconds(c.expected_ms));
  }
  EXPECT_EQ(percentile({}, 50), Clock::duration::zero());
}

TEST(LoadgenTally, CountsTheWindowAndKeepsTheEarliestError) {
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Window window{t0 + milliseconds(100), t0 + milliseconds(200)};
  Tally a(window), b(window);
  a.record(t0, t0 + milliseconds(50), {});                      // warm-up
  a.record(t0 + milliseconds(90), t0 + milliseconds(110), {});  // 20 ms, counted
  a.record(t0, t0 + milliseconds(200), {});                     // closes with the window
  a.record(t0, t0 + milliseconds(180), std::unexpected("late"));
  b.record(t0, t0 + milliseconds(150), std::unexpected("early"));
  b.record(t0 + milliseconds(140), t0 + milliseconds(170), {});  // 30 ms
  a.record(t0, t0 + milliseconds(90), std::unexpected("in warm-up"));
  // In flight when the window closed, failed later: an error, so a hung target shows.
  b.record(t0 + milliseconds(190), t0 + milliseconds(900), std::unexpected("timed out"));
  b.record(t0 + milliseconds(190), t0 + milliseconds(900), Outcome{});
  std::vector<Tally> tallies{a, b};
  Totals totals = merge_tallies(tallies);
  EXPECT_EQ(totals.requests, 2u);
  EXPECT_EQ(totals.errors, 3u);
  EXPECT_EQ(totals.first_error, "early");
  EXPECT_DOUBLE_EQ(totals.latency.p50_ms, 20.0);
  EXPECT_DOUBLE_EQ(totals.latency.max_ms, 30.0);
}

TEST(LoadgenProc, ReadsCpuTicksAfterTheCommandName) {
  // The name holds ") " and digits: counting fields from the line start would be wrong.
  std::string stat =
      "4242 (a) b 1 2 3) S 1 4242 4242 0 -1 4194560 900 0 0 0 1234 567 0 0 20 0 9 0 100 "
      "2000000 4000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0";
  EXPECT_EQ(stat_cpu_ticks(stat), 1234u + 567u);
  EXPECT_EQ(stat_cpu_ticks("4242 (no closing"), std::nullopt);
  EXPECT_EQ(stat_cpu_ticks("4242 (short) S 1 2"), std::nullopt);
}

TEST(LoadgenProc, ReadsStatusLinesByExactKey) {
  std::string status = "Name:\tx\nVmHWM:\t   20480 kB\nVmRSSx:\t1 kB\nVmRSS:\t   16636 kB\n";
  EXPECT_EQ(status_kib(status, "VmRSS"), 16636u);
  EXPECT_EQ(status_kib(status, "VmHWM"), 20480u);
  EXPECT_EQ(status_kib(status, "VmSwap"), std::nullopt);
  EXPECT_EQ(status_kib("VmRSS:\n", "VmRSS"), std::nullopt);
}

TEST(LoadgenOptions, SplitsTheTargetUrl) {
  auto v4 = parse_target_url("https://127.0.0.1:8443/a/b?x=1");
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_TRUE(v4->host_is_ip);
  EXPECT_EQ(v4->target, "/a/b?x=1");
  EXPECT_EQ(v4->authority(), "127.0.0.1:8443");
  EXPECT_EQ(v4->host_header(), "127.0.0.1:8443");

  auto v6 = parse_target_url("https://[::1]");
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->target, "/");
  EXPECT_EQ(v6->authority(), "[::1]:443");
  EXPECT_EQ(v6->host_header(), "[::1]");

  auto name = parse_target_url("https://Example.com/");
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->host_is_ip);

  for (const char* bad :
       {"http://127.0.0.1/", "https:///x", "https://h:0/", "https://h:70000/", "127.0.0.1:8443"}) {
    EXPECT_FALSE(parse_target_url(bad).has_value()) << bad;
  }
}

TEST(LoadgenOptions, SplitsProxyAddresses) {
  auto v4 = parse_host_port("127.0.0.1:1983");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->port, 1983);
  auto v6 = parse_host_port("[::1]:8080");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  for (const char* bad : {"127.0.0.1", ":80", "h:", "h:0", "[::1:80", "h:http"}) {
    EXPECT_FALSE(parse_host_port(bad).has_value()) << bad;
  }
}

TEST(LoadgenOptions, ParsesTheAgreedCommandLine) {
  std::vector<std::string_view> args{"--mode",
                                     "keepalive",
                                     "--url",
                                     "https://127.0.0.1:8443/",
                                     "--proxy",
                                     "127.0.0.1:1983",
                                     "--proxy-user",
                                     "tarnvale:t0k",
                                     "--header",
                                     "Authorization: Bearer tarnvale://A/b",
                                     "--connections=8",
                                     "--duration",
                                     "2.5",
                                     "--watch",
                                     "proxy=42",
                                     "--watch",
                                     "gate=43",
                                     "--json"};
  auto options = parse_options(args);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->connections, 8u);
  EXPECT_DOUBLE_EQ(options->duration.count(), 2.5);
  EXPECT_EQ(options->header_lines.size(), 1u);
  ASSERT_EQ(options->watch.size(), 2u);
  EXPECT_EQ(options->watch[1].name, "gate");
  EXPECT_EQ(options->watch[1].pid, 43);
  EXPECT_TRUE(options->json);

  struct Case {
    std::vector<std::string_view> args;
    std::string_view error_part;
  };
  const std::vector<std::string_view> base{"--mode",        "cold", "--url",      "https://h/",
                                           "--connections", "1",    "--duration", "1"};
  auto with = [&](std::vector<std::string_view> extra) {
    auto all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case bad[] = {
      {{"--mode", "cold", "--url", "https://h/", "--duration", "1"}, "--connections is required"},
      {with({"--header", "NoColon"}), "--header"},
      {with({"--header", "Bad Name: x"}), "--header"},
      {with({"--header", "X: a\r\nInjected: b"}), "--header"},
      {with({"--proxy-user", "tarnvale:x"}), "--proxy-user needs --proxy"},
      {with({"--watch", "proxy"}), "--watch"},
      {with({"--duration", "-1"}), "--duration"},
      {with({"--mode", "gate"}), "gate mode needs"},
      {with({"--mode", "connect"}), "connect mode needs --proxy"},
      {with({"--connections"}), "needs a value"},
      {with({"--bogus", "1"}), "unknown flag"},
  };
  for (const auto& c : bad) {
    auto parsed = parse_options(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error_part;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tarnvale::loadgen
