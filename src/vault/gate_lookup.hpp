#pragma once
// GateLookup: VaultLookup served by the vault gate. `search` and `match_url` are one gate
// exchange each; `open_field` opens a tier-2 value with the agent's L2 key on the blocking
// pool. Nothing is cached: every call asks the gate, every field is opened anew.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/vault/entry.hpp"
#include "src/vault/gate_client.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::vault {

// search_result: the result of "search.query" as a SearchResponse, or TR-5031
// "search shape: " and the decoder's message.
std::expected<SearchResponse, common::ProxyError> search_result(const nlohmann::json& result);

// match_result: the result of "ext.match" as a list of entries, or TR-5050
// "match shape: " and the decoder's message (also for a null or object result).
std::expected<std::vector<Entry>, common::ProxyError> match_result(const nlohmann::json& result);

// open_sealed_field: decrypt_field with `l2`, `label` as field identifier and `value`, run as
// one job on `pool` that owns its copies of all three. A catalogued failure is TR-5036
// "decrypt <label>: <debug form>"; a job that does not complete is TR-5036
// "decrypt task: <reason>".
boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> open_sealed_field(
    boost::asio::thread_pool& pool, core::SecretBytes l2, std::string label, std::string value);

class GateLookup final : public VaultLookup {
 public:
  // GateLookup: serves lookups through `client`, which it shares.
  explicit GateLookup(std::shared_ptr<const GateClient> client);

  // search: "search.query" with {"exact": true, "q": title}; gate errors pass unchanged.
  boost::asio::awaitable<std::expected<SearchResponse, common::ProxyError>> search(
      std::string title) const override;
  // match_url: "ext.match" with {"url": url}; gate errors pass unchanged.
  boost::asio::awaitable<std::expected<std::vector<Entry>, common::ProxyError>> match_url(
      std::string url) const override;
  // open_field: open_sealed_field with the client's L2 key and blocking pool.
  boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> open_field(
      std::string label, std::string value) const override;

 private:
  std::shared_ptr<const GateClient> client_;
};

}  // namespace tarnvale::vault
