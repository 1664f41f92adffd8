/*
 * Translates vault lookups into gate calls and the JSON that comes back into typed entries. Both
 * queries follow one path: build the arguments, await gate_call, return its error untouched or
 * hand the result to a decoding function that picks the error code for a wrong shape. Opening a
 * field takes another path, without a gate call: the sealed value is decrypted in a pool job.
 */
#include "src/vault/gate_lookup.hpp"

#include <utility>

#include "libs/core/errors.hpp"
#include "libs/core/primitives.hpp"
#include "src/common/runtime.hpp"

namespace tarnvale::vault {

using common::ProxyError;
using nlohmann::json;

std::expected<SearchResponse, ProxyError> search_result(const json& result) {
  auto decoded = decode_search_response(result);
  if (!decoded) {
    return std::unexpected(
        ProxyError{common::codes::kSearchShape, "search shape: " + decoded.error()});
  }
  return std::move(*decoded);
}

// A wrong shape gets the same code as a failed exchange, so only the "match shape: " prefix tells
// them apart.
std::expected<std::vector<Entry>, ProxyError> match_result(const json& result) {
  auto decoded = decode_entry_list(result);
  if (!decoded) {
    return std::unexpected(
        ProxyError{common::codes::kVaultExchange, "match shape: " + decoded.error()});
  }
  return std::move(*decoded);
}

boost::asio::awaitable<std::expected<core::SecretBytes, ProxyError>> open_sealed_field(
    boost::asio::thread_pool& pool, core::SecretBytes l2, std::string label, std::string value) {
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [l2 = std::move(l2), label, value = std::move(value)] {
    // The label was copied into the job, not moved, because the error text below still uses it.
    return core::decrypt_field(l2.view(), label, value);
  };
  auto opened = co_await common::run_blocking(pool, std::move(job));
  if (!opened) {
    co_return std::unexpected(
        ProxyError{common::codes::kSecretUnusable, "decrypt task: " + opened.error().what});
  }
  // The outer result says whether the job completed, this inner one whether decryption succeeded.
  if (!*opened) {
    co_return std::unexpected(ProxyError{common::codes::kSecretUnusable,
                                         "decrypt " + label + ": " + core::debug(opened->error())});
  }
  co_return std::move(**opened);
}

GateLookup::GateLookup(std::shared_ptr<const GateClient> client) : client_(std::move(client)) {}

boost::asio::awaitable<std::expected<SearchResponse, ProxyError>> GateLookup::search(
    std::string title) const {
  json args = {{"q", std::move(title)}, {"exact", true}};
  // Calls are named awaitables: g++ 12 may destroy temporaries inside co_await twice.
  auto call = client_->gate_call("search.query", std::move(args));
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return search_result(*result);
}

boost::asio::awaitable<std::expected<std::vector<Entry>, ProxyError>> GateLookup::match_url(
    std::string url) const {
  // A lone inner pair that starts with a string makes an object with one member, not a nested
  // array.
  json args = {{"url", std::move(url)}};
  auto call = client_->gate_call("ext.match", std::move(args));
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return match_result(*result);
}

boost::asio::awaitable<std::expected<core::SecretBytes, ProxyError>> GateLookup::open_field(
    std::string label, std::string value) const {
  // l2() returns a reference, but the parameter is taken by value, so the opening works on its own
  // copy of the key.
  auto opening =
      open_sealed_field(client_->blocking(), client_->l2(), std::move(label), std::move(value));
  co_return co_await std::move(opening);
}

}  // namespace tarnvale::vault
