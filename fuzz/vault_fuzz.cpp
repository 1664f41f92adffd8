// The vault's entry records and search results. The input is the "result" JSON of a gate
// reply; it reaches the decoders through decode_reply, as in the product, so the reply's
// nesting limit and strictness apply first.

#include <string>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/wire.hpp"
#include "src/vault/entry.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string payload = "\x10[true,";
  payload.append(fuzz::text_of(data, size));
  payload += "]";
  auto reply = core::decode_reply(core::as_bytes(payload));
  if (!reply || !reply->result) return 0;
  const nlohmann::json& result = *reply->result;

  (void)vault::decode_field(result);
  (void)vault::decode_entry_data(result);
  (void)vault::decode_match_info(result);
  (void)vault::decode_entry_list(result);
  (void)vault::decode_entry(result);
  auto search = vault::decode_search_response(result);
  if (!search) fuzz::check(search.error() == vault::kNoSearchShape);
  return 0;
}
