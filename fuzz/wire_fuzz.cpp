// Gate payloads: decode_reply and decode_request over arbitrary bytes. A reply or request
// that decodes must encode again, and its encoding must be a fixed point (decoding and
// encoding it once more gives the same bytes).

#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/wire.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = fuzz::bytes_of(data, size);
  if (auto reply = core::decode_reply(payload)) {
    auto encoded = core::encode_reply(*reply);
    fuzz::check(encoded.has_value());
    auto again = core::decode_reply(encoded->view());
    fuzz::check(again.has_value());
    auto reencoded = core::encode_reply(*again);
    fuzz::check(reencoded && std::ranges::equal(reencoded->view(), encoded->view()));
    (void)core::evaluate_reply(std::move(*reply));
  }
  if (auto request = core::decode_request(payload)) {
    // encode_request refuses what the gate may still read (unknown actions, odd
    // credentials); only the requests it accepts are compared.
    std::optional<std::string_view> cred;
    if (request->cred) cred = request->cred->text();
    if (auto encoded = core::encode_request(request->action, cred, request->content)) {
      auto again = core::decode_request(encoded->view());
      fuzz::check(again.has_value());
      std::optional<std::string_view> cred2;
      if (again->cred) cred2 = again->cred->text();
      auto reencoded = core::encode_request(again->action, cred2, again->content);
      fuzz::check(reencoded && std::ranges::equal(reencoded->view(), encoded->view()));
    }
  }
  return 0;
}
