// The guarded resolver: the filter over resolved addresses, and real lookups through the
// system resolver on a blocking pool for names that need no network.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "src/netguard/guard.hpp"
#include "src/netguard/resolver.hpp"

namespace tarnvale::netguard {
namespace {

// Checks the address filter by two routes: filter_resolved is called directly on hand-written
// lists, and GuardedResolver is run as a coroutine on the fixture's io_context with a two-thread
// pool. Both give either a list of addresses or an error with a kind and a text, and the tests
// compare these separately. Expected lists come from addrs, whose texts must all be valid literals
// because each parse result is dereferenced directly.
std::vector<asio::ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts) out.push_back(*parse_ip_literal(text));
  return out;
}

TEST(FilterResolved, KeepsAllowedAddressesInOrder) {
  auto kept = filter_resolved(
      "mixed.example", addrs({"10.0.0.1", "8.8.8.8", "::1", "2001:4860:4860::8888", "1.1.1.1"}),
      false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, addrs({"8.8.8.8", "2001:4860:4860::8888", "1.1.1.1"}));
}

TEST(FilterResolved, OnlyBlockedAddressesIsPermissionDenied) {
  auto refused = filter_resolved("internal.example",
                                 addrs({"127.0.0.1", "169.254.169.254", "::ffff:10.1.2.3"}), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ResolveError::Kind::kPermissionDenied);
  EXPECT_EQ(refused.error().text,
            "TR-5070: internal.example resolves only to blocked (private/link-local/IMDS) "
            "addresses");
}

TEST(FilterResolved, TheSwitchPassesEverything) {
  auto all = addrs({"127.0.0.1", "fe80::1", "8.8.8.8"});
  auto kept = filter_resolved("any.example", all, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, all);
}

class GuardedResolverTest : public ::testing::Test {
 protected:
  // Runs one lookup to its end on the calling thread. run() returns when no work is left, so the
  // future is ready at get(). It also leaves the context stopped, and without restart() a second
  // call in the same test would wait forever.
  ResolveResult resolve(std::string host, bool allow_private) {
    GuardedResolver resolver(pool, allow_private);
    auto future = asio::co_spawn(io, resolver.resolve(std::move(host)), asio::use_future);
    io.run();
    io.restart();
    return future.get();
  }

  asio::io_context io;
  asio::thread_pool pool{2};
};

TEST_F(GuardedResolverTest, NamesOfBlockedAddressesGiveTheResolutionError) {
  // "localhost" comes from the hosts file; the numeric forms are read by the resolver
  // itself, which is why they are names and not literals for the guard.
  for (const char* host : {"localhost", "2130706433", "127.1", "0x7f.0.0.1"}) {
    SCOPED_TRACE(host);
    auto result = resolve(host, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ResolveError::Kind::kPermissionDenied);
    EXPECT_EQ(result.error().text, std::string("TR-5070: ") + host +
                                       " resolves only to blocked (private/link-local/IMDS) "
                                       "addresses");
  }
}

TEST_F(GuardedResolverTest, TheSwitchReturnsWhatTheSystemResolverGives) {
  auto result = resolve("2130706433", true);
  ASSERT_TRUE(result.has_value());
  // 2130706433 is 0x7F000001, which is 127.0.0.1.
  EXPECT_EQ(*result, addrs({"127.0.0.1"}));
  auto local = resolve("localhost", true);
  ASSERT_TRUE(local.has_value());
  ASSERT_FALSE(local->empty());
  // The hosts file may give an IPv4 address, an IPv6 address or both, so only the loopback
  // property is fixed.
  for (const auto& address : *local) EXPECT_TRUE(address.is_loopback()) << address;
}

TEST_F(GuardedResolverTest, PublicNumericNamePasses) {
  auto result = resolve("134744072", false);  // 8.8.8.8 as one integer
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, addrs({"8.8.8.8"}));
}

TEST_F(GuardedResolverTest, ResolverFailuresPassThrough) {
  // A NUL would make the system resolver see only "localhost".
  auto nul = resolve(std::string("localhost\0.example", 18), true);
  // The switch is on, so this refusal cannot come from the address filter.
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, ResolveError::Kind::kResolver);
  EXPECT_EQ(nul.error().text, "host name contains a NUL byte");

  auto bad = resolve("", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ResolveError::Kind::kResolver);
  EXPECT_FALSE(bad.error().text.empty());
}

}  // namespace
}  // namespace tarnvale::netguard
