// The CONNECT head: scan_connect_preamble over the bytes as if read so far, and the target
// splitter over the same bytes. A scan either wants more bytes (only while no terminator has
// arrived and the buffer is within its limit), refuses, or yields a request whose early
// bytes are exactly what followed the head. A split target that names a plain host survives
// a round trip through the tunnel's authority text.

#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_target.hpp"

using namespace tarnvale;

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

void check_target(std::string_view target) {
  auto split = server::parse_connect_target(target);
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
