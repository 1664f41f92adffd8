#include "src/inject/inject.hpp"

#include "src/inject/place_injection.hpp"
#include "src/inject/references.hpp"
#include "src/inject/url_match.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject {

boost::asio::awaitable<std::expected<Injected, common::ProxyError>> inject_credentials(
    boost::beast::http::request_header<>& head, std::string* body, const vault::VaultLookup& vault,
    std::string_view target_host, std::string_view match_url, InjectPlaces places) {
  // The two ways are exclusive: once the agent wrote a reference anywhere, the vault's URL
  // match is never consulted, so an unresolved reference cannot be papered over by it.
  if (places == InjectPlaces::kHeaders) {
    if (request_carries_reference(head)) {
      co_return co_await inject_references(head, vault, target_host);
    }
  } else if (request_carries_reference(head) || places_carry_reference(head, body)) {
    co_return co_await inject_references_everywhere(head, body, vault, target_host);
  }
  co_return co_await inject_by_url_match(head, vault, match_url);
}

}  // namespace tarnvale::inject
