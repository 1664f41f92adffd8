#include "src/inject/inject.hpp"

#include "src/inject/place_injection.hpp"
#include "src/inject/references.hpp"
#include "src/inject/url_match.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject {
namespace {

using common::ProxyError;

// PolicedLookup: the vault as a policy lets one request see it. A search for a refused
// title is refused instead of made; a URL match whose one entry is refused is refused before
// injection reads any of its fields (two or more stay ambiguous, none stays no match).
class PolicedLookup final : public vault::VaultLookup {
 public:
  PolicedLookup(const vault::VaultLookup& vault, const UsePolicy& policy)
      : vault_(vault), policy_(policy) {}

  boost::asio::awaitable<std::expected<vault::SearchResponse, ProxyError>> search(
      std::string title) const override {
    if (auto allowed = policy_.allows(title); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    // Named, not a temporary inside co_await: g++ 12 may destroy the title twice.
    auto searching = vault_.search(std::move(title));
    co_return co_await std::move(searching);
  }

  boost::asio::awaitable<std::expected<std::vector<vault::Entry>, ProxyError>> match_url(
      std::string url) const override {
    auto matching = vault_.match_url(std::move(url));
    auto entries = co_await std::move(matching);
    if (entries && entries->size() == 1) {
      if (auto allowed = policy_.allows(entry_title(entries->front())); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
      }
    }
    co_return entries;
  }

  boost::asio::awaitable<std::expected<core::SecretBytes, ProxyError>> open_field(
      std::string label, std::string value) const override {
    auto opening = vault_.open_field(std::move(label), std::move(value));
    co_return co_await std::move(opening);
  }

 private:
  const vault::VaultLookup& vault_;
  const UsePolicy& policy_;
};

// check_references: the policy's refusal of the first reference of the request (in the
// places `places` looks at) whose title it refuses, before the vault hears of any.
std::expected<void, ProxyError> check_references(const RequestHead& head,
                                                 const core::SecretText* body, InjectPlaces places,
                                                 const UsePolicy& policy) {
  auto refs = header_reference_list(head);
  if (places == InjectPlaces::kAll) {
    for (auto& ref : place_reference_list(head, body)) refs.push_back(std::move(ref));
  }
  for (const auto& ref : refs) {
    if (auto allowed = policy.allows(ref.title); !allowed) return allowed;
  }
  return {};
}

boost::asio::awaitable<std::expected<Injected, ProxyError>> inject_with(
    RequestHead& head, core::SecretText* body, const vault::VaultLookup& vault,
    std::string_view target_host, std::string_view match_url, InjectPlaces places,
    const UsePolicy* policy) {
  // The two ways are exclusive: once the agent wrote a reference anywhere, the vault's URL
  // match is never consulted, so an unresolved reference cannot be papered over by it.
  const bool headers_only = places == InjectPlaces::kHeaders;
  const bool referenced =
      request_carries_reference(head) || (!headers_only && places_carry_reference(head, body));
  if (referenced) {
    if (policy) {
      if (auto allowed = check_references(head, body, places, *policy); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    }
    if (headers_only) co_return co_await inject_references(head, vault, target_host);
    co_return co_await inject_references_everywhere(head, body, vault, target_host);
  }
  co_return co_await inject_by_url_match(head, vault, match_url);
}

}  // namespace

boost::asio::awaitable<std::expected<Injected, common::ProxyError>> inject_credentials(
    boost::beast::http::request_header<>& head, core::SecretText* body,
    const vault::VaultLookup& vault, std::string_view target_host, std::string_view match_url,
    InjectPlaces places, const UsePolicy* policy) {
  if (policy == nullptr) {
    co_return co_await inject_with(head, body, vault, target_host, match_url, places, nullptr);
  }
  const PolicedLookup policed(vault, *policy);
  co_return co_await inject_with(head, body, policed, target_host, match_url, places, policy);
}

}  // namespace tarnvale::inject
