#pragma once
// The texts a tunnel derives from its CONNECT target and from each request: the tunnel's
// authority, the forward URL the request is sent to and the match URL injection uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace tarnvale::server {

namespace http = boost::beast::http;

// tunnel_authority: `host`, in brackets when it contains ':', then ':' and `port` in
// decimal unless the port is 443.
std::string tunnel_authority(std::string_view host, std::uint16_t port);

// PathAndQuery: the path and the query (with its '?', or empty) of a request target as
// received. An origin-form target is split at its first '?'; an absolute-form target gives
// its path and query; the path is "/" when the target has none (also for the asterisk
// and authority forms).
struct PathAndQuery {
  std::string_view path;
  std::string_view query;
};
PathAndQuery split_request_target(std::string_view target);

// build_request_urls: overwrites `forward` with "https://" + authority + path + query and
// `match` with "https://" + authority + path. The strings are reused across the requests
// of a tunnel, so their storage is allocated once.
void build_request_urls(std::string_view authority, std::string_view target, std::string& forward,
                        std::string& match);

// build_forward_url: overwrites `forward` with "https://" + authority + path + query of
// `target`: the forward URL of a target that injection rewrote.
void build_forward_url(std::string_view authority, std::string_view target, std::string& forward);

// host_to_check: the text whose host part must name the tunnel's host: the first Host
// header when it is printable ASCII (tabs allowed), else the authority of an absolute-form
// target, else nothing (the check is skipped).
std::optional<std::string_view> host_to_check(const http::request_header<>& head);

// hide_userinfo: `authority` as a log line may show it: everything up to its last "@"
// replaced by "(userinfo)", so that a credential written into a Host header (the proxy URL
// pasted where the destination belongs) never reaches a log. Unchanged without an "@".
std::string hide_userinfo(std::string_view authority);

// host_matches: true when the host part of `request_host` (split as a CONNECT target) is
// empty or equals the host part of `authority` ignoring ASCII letter case. Ports are not
// compared.
bool host_matches(std::string_view request_host, std::string_view authority);

}  // namespace tarnvale::server
