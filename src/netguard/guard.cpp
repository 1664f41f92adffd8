#include "src/netguard/guard.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/system/error_code.hpp>

#include "src/common/sanitize.hpp"

namespace tarnvale::netguard {
namespace {

// The destinations no agent may reach through the proxy: instance metadata, loopback,
// private and link-local networks, shared address space, unspecified, broadcast and
// multicast, reserved and documentation ranges, and the IPv6 transition prefixes that
// can carry an IPv4 address. A match anywhere blocks; the order is for reading only.
constexpr std::array<std::string_view, 28> kBlockTable = {
    "169.254.169.254/32",
    "fd00:ec2::254/128",
    "127.0.0.0/8",
    "::1/128",
    "10.0.0.0/8",
    "172.16.0.0/12",
    "192.168.0.0/16",
    "169.254.0.0/16",
    "fe80::/10",
    "100.64.0.0/10",
    "fc00::/7",
    "0.0.0.0/8",
    "::/128",
    "255.255.255.255/32",
    "224.0.0.0/4",
    "ff00::/8",
    "240.0.0.0/4",
    "192.0.2.0/24",
    "198.51.100.0/24",
    "203.0.113.0/24",
    "2001:db8::/32",
    "192.0.0.0/24",
    "198.18.0.0/15",
    "2002::/16",
    "64:ff9b::/96",
    "64:ff9b:1::/48",
    "2001::/32",
    "::/96",
};

// A range as its first `prefix` bits; an IPv4 range uses the first four bytes only and
// matches IPv4 addresses only, an IPv6 range IPv6 addresses only.
struct Range {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix = 0;
};

[[noreturn]] void static_table_broken(std::string_view text) {
  std::fprintf(stderr, "static CIDR is valid: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

Range parse_range(std::string_view text) {
  boost::system::error_code ec;
  Range range;
  if (text.find(':') == std::string_view::npos) {
    auto net = asio::ip::make_network_v4(text, ec);
    if (ec) static_table_broken(text);
    auto bytes = net.network().to_bytes();
    std::copy(bytes.begin(), bytes.end(), range.bytes.begin());
    range.prefix = net.prefix_length();
  } else {
    auto net = asio::ip::make_network_v6(text, ec);
    if (ec) static_table_broken(text);
    range.v6 = true;
    range.bytes = net.network().to_bytes();
    range.prefix = net.prefix_length();
  }
  return range;
}

// The table is parsed on first use; a function-local static is initialised exactly once
// even when several threads arrive at the same time.
const std::vector<Range>& block_ranges() {
  static const std::vector<Range> ranges = [] {
    std::vector<Range> out;
    out.reserve(kBlockTable.size());
    for (auto text : kBlockTable) out.push_back(parse_range(text));
    return out;
  }();
  return ranges;
}

bool prefix_matches(std::span<const std::uint8_t> address, const Range& range) {
  unsigned bits = range.prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    unsigned take = bits < 8 ? bits : 8;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((address[i] & mask) != (range.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool in_table(std::span<const std::uint8_t> address, bool v6) {
  for (const auto& range : block_ranges()) {
    if (range.v6 == v6 && prefix_matches(address, range)) return true;
  }
  return false;
}

using V6Bytes = asio::ip::address_v6::bytes_type;
using V4Bytes = asio::ip::address_v4::bytes_type;

bool all_zero(const V6Bytes& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool starts_with(const V6Bytes& b, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (auto byte : prefix) {
    if (b[i++] != byte) return false;
  }
  return true;
}

V4Bytes v4_at(const V6Bytes& b, std::size_t offset) {
  return {b[offset], b[offset + 1], b[offset + 2], b[offset + 3]};
}

// The IPv4 address carried by an IPv6 address, by the first form that applies: 6to4
// (2002::/16, bytes 2..5), NAT64 well-known (64:ff9b::/96), NAT64 local-use
// (64:ff9b:1::/48 with bytes 6..11 zero), IPv4-compatible (::/96); the last three carry
// it in the last four bytes.
std::optional<V4Bytes> embedded_ipv4(const V6Bytes& b) {
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(b, 2);
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b}) && all_zero(b, 4, 12)) return v4_at(b, 12);
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}) && all_zero(b, 6, 12)) {
    return v4_at(b, 12);
  }
  if (all_zero(b, 0, 12)) return v4_at(b, 12);
  return std::nullopt;
}

bool is_v4_mapped(const V6Bytes& b) { return all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff; }

}  // namespace

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  // The address parsers read a C string, so a NUL would cut the text short, and they
  // would accept a zone suffix; neither is ever part of a literal here.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

bool is_blocked(const asio::ip::address& address) {
  if (address.is_v4()) return in_table(address.to_v4().to_bytes(), false);
  const V6Bytes bytes = address.to_v6().to_bytes();
  if (is_v4_mapped(bytes)) return in_table(v4_at(bytes, 12), false);
  if (auto embedded = embedded_ipv4(bytes); embedded && in_table(*embedded, false)) return true;
  return in_table(bytes, true);
}

GuardVerdict guard_connect_target(std::string_view host, bool allow_private) {
  if (allow_private) return GuardVerdict::kAllowed;
  if (host.find('%') != std::string_view::npos) return GuardVerdict::kRefused;
  auto literal = parse_ip_literal(host);
  if (!literal) return GuardVerdict::kAllowed;  // a name: filtered when it is resolved
  return is_blocked(*literal) ? GuardVerdict::kRefused : GuardVerdict::kAllowed;
}

}  // namespace tarnvale::netguard
