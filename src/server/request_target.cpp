#include "src/server/request_target.hpp"

#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

constexpr std::string_view kScheme = "https://";

bool is_printable_or_tab(std::string_view text) noexcept {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string tunnel_authority(std::string_view host, std::uint16_t port) {
  std::string authority;
  if (host.find(':') != std::string_view::npos) {
    authority = core::concat('[', host, ']');
  } else {
    authority = std::string(host);
  }
  if (port != kDefaultConnectPort) authority += core::concat(':', port);
  return authority;
}

PathAndQuery split_request_target(std::string_view target) {
  if (target.starts_with('/')) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark)};
  }
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute || !absolute->has_authority()) return {"/", {}};
  std::string_view path = absolute->encoded_path();
  if (path.empty()) path = "/";
  std::string_view query;
  if (absolute->has_query()) {
    // The query view is the tail of `target` from its '?', which the view's text includes.
    std::string_view encoded = absolute->encoded_query();
    query = target.substr(static_cast<std::size_t>(encoded.data() - target.data()) - 1,
                          encoded.size() + 1);
  }
  return {path, query};
}

void build_request_urls(std::string_view authority, std::string_view target, std::string& forward,
                        std::string& match) {
  auto [path, query] = split_request_target(target);
  match.assign(kScheme);
  match.append(authority);
  match.append(path);
  forward.assign(match);
  forward.append(query);
}

void build_forward_url(std::string_view authority, std::string_view target, std::string& forward) {
  auto [path, query] = split_request_target(target);
  forward.assign(kScheme);
  forward.append(authority);
  forward.append(path);
  forward.append(query);
}

std::optional<std::string_view> host_to_check(const http::request_header<>& head) {
  auto host = head.find(http::field::host);
  if (host != head.end() && is_printable_or_tab(host->value())) return host->value();
  auto absolute = boost::urls::parse_absolute_uri(head.target());
  if (absolute && absolute->has_authority()) return absolute->encoded_host_and_port();
  return std::nullopt;
}

std::string hide_userinfo(std::string_view authority) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  return core::concat("(userinfo)", authority.substr(at));
}

bool host_matches(std::string_view request_host, std::string_view authority) {
  auto requested = parse_connect_target(request_host);
  if (requested.host.empty()) return true;
  return core::ascii_iequals(requested.host, parse_connect_target(authority).host);
}

}  // namespace tarnvale::server
