// The block table at the edges of every range, the IPv6 forms that carry an IPv4
// address, the literal/name boundary, and the 403 refusal.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "src/netguard/guard.hpp"

namespace tarnvale::netguard {
namespace {

asio::ip::address addr(const char* text) {
  auto parsed = parse_ip_literal(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(asio::ip::address());
}

struct AddressCase {
  const char* address;
  bool blocked;
};

TEST(IsBlocked, EveryRangeAtItsEdges) {
  // For each range: its first and last address, and the neighbours just outside it
  // where no other range covers them.
  const AddressCase cases[] = {
      {"169.254.169.254", true},  // metadata /32
      {"fd00:ec2::254", true},
      {"127.0.0.0", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      {"::1", true},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.167.255.255", false},
      {"192.169.0.0", false},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"fe80::", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fec0::", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.63.255.254", false},
      {"100.128.0.0", false},
      {"100.128.0.1", false},
      {"fc00::", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", false},
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"::", true},
      {"255.255.255.255", true},
      {"224.0.0.0", true},
      {"239.255.255.255", true},
      {"223.255.255.255", false},
      {"ff00::", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"240.0.0.0", true},
      {"255.255.255.254", true},
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.1.255", false},
      {"192.0.3.0", false},
      {"198.51.100.0", true},
      {"198.51.100.255", true},
      {"198.51.99.255", false},
      {"198.51.101.0", false},
      {"203.0.113.0", true},
      {"203.0.113.255", true},
      {"203.0.112.255", false},
      {"203.0.114.0", false},
      {"2001:db8::", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db9::", false},
      {"192.0.0.0", true},
      {"192.0.0.255", true},
      {"191.255.255.255", false},
      {"192.0.1.0", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.0", false},
      {"2002::", true},
      {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2003::", false},
      {"64:ff9b::", true},
      {"64:ff9b::ffff:ffff", true},
      {"64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"64:ff9b::1:0:0", false},
      {"64:ff9c::1", false},
      {"64:ff9b:1::", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9b:0:ffff:ffff:ffff:ffff:ffff", false},
      {"64:ff9b:2::", false},
      {"2001::", true},
      {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:1::", false},
      {"::ffff:ffff", true},  // last of ::/96
      {"::1:0:0", false},     // first past ::/96, not IPv4-mapped
      // Public addresses that must stay reachable.
      {"8.8.8.8", false},
      {"2001:4860:4860::8888", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_blocked(addr(c.address)), c.blocked);
  }
}

TEST(IsBlocked, IPv4CarriedInIPv6) {
  const AddressCase cases[] = {
      {"::ffff:10.0.0.1", true},  // IPv4-mapped: judged as the IPv4 address
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.63.255.254", false},
      {"2002:a00:1::", true},          // 6to4 of 10.0.0.1
      {"2002:7f00:1::", true},         // 6to4 of 127.0.0.1
      {"64:ff9b::7f00:1", true},       // NAT64 well-known prefix, 127.0.0.1
      {"64:ff9b::808:808", true},      // the prefix itself is blocked
      {"64:ff9b:1::a9fe:a9fe", true},  // NAT64 local-use prefix, 169.254.169.254
      {"::7f00:1", true},              // IPv4-compatible 127.0.0.1
      {"::808:808", true},             // inside ::/96
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_blocked(addr(c.address)), c.blocked);
  }
}

TEST(ParseIpLiteral, OnlyStandardTextualForms) {
  const std::pair<std::string, bool> cases[] = {
      {"8.8.8.8", true},
      {"::1", true},
      {"::ffff:10.0.0.1", true},
      {"2001:4860:4860::8888", true},
      {"127.1", false},       // shortened dotted forms are names
      {"2130706433", false},  // a single integer is a name
      {"0x7f.0.0.1", false},
      {"010.0.0.1", false},  // a leading zero is not decimal
      {"1.2.3.4.", false},
      {" 1.2.3.4", false},
      {"[::1]", false},         // brackets are removed before the guard sees a host
      {"fe80::1%eth0", false},  // a zone is never part of a literal
      {"fe80::1%1", false},
      {std::string("8.8.8.8\0.evil", 13), false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& [text, literal] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ip_literal(text).has_value(), literal);
  }
  EXPECT_EQ(parse_ip_literal("::ffff:10.0.0.1")->to_string(), "::ffff:10.0.0.1");
}

TEST(GuardConnectTarget, RefusesBlockedLiteralsOnlyAndTheSwitchAllowsAll) {
  const std::pair<std::string, GuardVerdict> cases[] = {
      {"127.0.0.1", GuardVerdict::kRefused},
      {"::1", GuardVerdict::kRefused},
      {"169.254.169.254", GuardVerdict::kRefused},
      {"fd00:ec2::254", GuardVerdict::kRefused},
      {"::ffff:10.0.0.1", GuardVerdict::kRefused},
      {"2002:a00:1::", GuardVerdict::kRefused},
      {"64:ff9b::7f00:1", GuardVerdict::kRefused},
      {"fe80::1%eth0", GuardVerdict::kRefused},  // refused for the zone, before parsing
      {"2001:4860:4860::8888%x", GuardVerdict::kRefused},
      {"%", GuardVerdict::kRefused},
      {"8.8.8.8", GuardVerdict::kAllowed},
      {"2001:4860:4860::8888", GuardVerdict::kAllowed},
      {"localhost", GuardVerdict::kAllowed},   // names are filtered when resolved
      {"2130706433", GuardVerdict::kAllowed},  // likewise
      {"", GuardVerdict::kAllowed},
  };
  for (const auto& [host, verdict] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(guard_connect_target(host, false), verdict);
    EXPECT_EQ(guard_connect_target(host, true), GuardVerdict::kAllowed);
  }
}

}  // namespace
}  // namespace tarnvale::netguard
