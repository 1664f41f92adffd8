// The CONNECT head: scan_connect_preamble over the bytes as if read so far, and the target
// splitter over the same bytes. A scan either wants more bytes (only while no terminator has
// arrived and the buffer is within its limit), refuses, or yields a request whose early
// bytes are exactly what followed the head. A split target that names a plain host survives
// a round trip through the tunnel's authority text, and a host that may open a tunnel is
// the host and port the URL parser reads in the forward URL.

#include <algorithm>

#include <boost/url/parse.hpp>

#include "fuzz/fuzz_support.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_target.hpp"

using namespace tarnvale;

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

// check_tunnel_url: a host that may open a tunnel is the host the URL parser reads in the
// forward URL built from it, with the same port: the guard, the destination binding and the
// connector all see one destination.
void check_tunnel_url(const server::ConnectTarget& split) {
  if (!server::is_connect_host(split.host)) return;
  std::string forward, match;
  server::build_request_urls(server::tunnel_authority(split.host, split.port), "/x", forward,
                             match);
  auto url = boost::urls::parse_uri(forward);
  fuzz::check(url.has_value());
  fuzz::check(url->encoded_host_address() == split.host);
  fuzz::check((url->has_port() ? url->port_number() : 443) == split.port);
  fuzz::check(url->encoded_path() == "/x");
}

void check_target(std::string_view target) {
  auto split = server::parse_connect_target(target);
  check_tunnel_url(split);
  if (split.host.find_first_of("[]") != std::string::npos) return;
  auto again = server::parse_connect_target(server::tunnel_authority(split.host, split.port));
  fuzz::check(again.host == split.host && again.port == split.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  auto scanned = server::scan_connect_preamble(fuzz::bytes_of(data, size));
  auto terminator = text.find(kTerminator);
  if (scanned && !*scanned) {
    fuzz::check(terminator == std::string_view::npos && size <= server::kPreambleHeadLimit);
  }
  if (scanned && *scanned) {
    const auto& request = **scanned;
    fuzz::check(terminator != std::string_view::npos);
    auto early = text.substr(terminator + kTerminator.size());
    fuzz::check(std::ranges::equal(request.early_bytes, core::as_bytes(early)));
    check_target(request.host);
  }
  check_target(text);
  return 0;
}
