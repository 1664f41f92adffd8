#pragma once
// VaultLookup: the three things credential injection needs from the vault. Injection holds
// the vault only through this interface, shared read-only by every tunnel, so an
// implementation must be safe to call concurrently from many coroutines.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/vault/entry.hpp"

namespace tarnvale::vault {

class VaultLookup {
 public:
  virtual ~VaultLookup() = default;

  // search: the entries whose title is exactly `title`, in one of the three result shapes.
  virtual boost::asio::awaitable<std::expected<SearchResponse, common::ProxyError>> search(
      std::string title) const = 0;

  // match_url: the entries the vault associates with the request URL `url`.
  virtual boost::asio::awaitable<std::expected<std::vector<Entry>, common::ProxyError>> match_url(
      std::string url) const = 0;

  // open_field: the plaintext of a tier-2 field, given its label (exactly as stored) and
  // its stored value. The plaintext is valid UTF-8 and is wiped when released.
  virtual boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> open_field(
      std::string label, std::string value) const = 0;
};

}  // namespace tarnvale::vault
