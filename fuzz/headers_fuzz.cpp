// The tunnel's rules for a request head. The input is "<CONNECT target>\n<request head>";
// the head is parsed by the tunnel's request parser with its limits, then put through what
// the tunnel does before injection: head_refusal (version, line count, framing, Host and
// target), the Host check against the tunnel's authority and the forward and match URLs.
// Hop-by-hop stripping must leave none of the hop-by-hop headers behind.

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/text.hpp"
#include "src/server/forward.hpp"
#include "src/server/headers.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_target.hpp"
#include "src/server/upstream.hpp"

using namespace tarnvale;
namespace http = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [target, head_text] = fuzz::split_at_newline(fuzz::text_of(data, size));
  auto connect = server::parse_connect_target(target);
  auto authority = server::tunnel_authority(connect.host, connect.port);
  fuzz::check(server::host_matches(authority, authority));

  server::RequestParser parser;
  parser.header_limit(server::kHeadLimit);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head_text.data(), head_text.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& head = parser.get();
  for (const auto& field : head) (void)server::is_header_name(view(field.name_string()));
  if (server::head_refusal(head)) return 0;

  if (auto host = server::host_to_check(head)) (void)server::host_matches(*host, authority);
  std::string forward, match;
  server::build_request_urls(authority, view(head.target()), forward, match);
  fuzz::check(forward.starts_with("https://" + authority));
  fuzz::check(forward.starts_with(match));
  auto split = server::split_request_target(view(head.target()));
  fuzz::check(!split.path.empty());

  http::fields stripped = head;
  server::strip_hop_by_hop(stripped);
  server::remove_set_cookie(stripped);
  for (const auto& field : stripped) {
    auto name = view(field.name_string());
    for (auto hop : kHopByHop) fuzz::check(!core::ascii_iequals(name, hop));
    fuzz::check(!core::ascii_iequals(name, "set-cookie"));
  }
  return 0;
}
