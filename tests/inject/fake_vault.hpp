#pragma once
// An in-memory VaultLookup for injection tests, and a way to run one coroutine to its end.
// Every call is recorded so tests can show which lookups were (not) made.

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "libs/core/bytes.hpp"
#include "tests/support/async.hpp"
#include "src/vault/entry.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject::test {

// entry: an Entry from its JSON text (the test fails loudly on a typo).
inline vault::Entry entry(const char* text) {
  auto decoded = vault::decode_entry(nlohmann::json::parse(text));
  if (!decoded) throw std::runtime_error("bad test entry: " + decoded.error());
  return std::move(*decoded);
}

// The prefix that makes a stored value "sealed" for FakeVault::open_field; anything else
// fails to open with TR-5036.
inline constexpr std::string_view kSealedPrefix = "sealed:";

class FakeVault final : public vault::VaultLookup {
 public:
  using SearchResult = std::expected<vault::SearchResponse, common::ProxyError>;
  using MatchResult = std::expected<std::vector<vault::Entry>, common::ProxyError>;

  std::map<std::string, SearchResult> searches;  // by title; others: an empty list
  MatchResult matches = std::vector<vault::Entry>{};
  mutable std::vector<std::string> calls;  // "search <title>", "match <url>", "open <label>"

  boost::asio::awaitable<SearchResult> search(std::string title) const override {
    calls.push_back("search " + title);
    auto it = searches.find(title);
    if (it == searches.end()) co_return vault::SearchList{};
    co_return it->second;
  }

  boost::asio::awaitable<MatchResult> match_url(std::string url) const override {
    calls.push_back("match " + url);
    co_return matches;
  }

  boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> open_field(
      std::string label, std::string value) const override {
    calls.push_back("open " + label);
    if (!value.starts_with(kSealedPrefix)) {
      co_return std::unexpected(
          common::ProxyError{common::codes::kSecretUnusable, "decrypt " + label + ": not sealed"});
    }
    co_return core::SecretBytes(
        core::as_bytes(std::string_view(value).substr(kSealedPrefix.size())));
  }
};

// fixture_vault: the injection tests' and the injection fuzz target's vault: entries bound to
// api.example.com (unless said otherwise; "Svc" also to [::1]:8443), searched by title.
// Covers every outcome of a lookup: tier 1, 2 (sealed and broken), 3 and 0, a label written
// twice, a value holding a reference, a control byte or a ":", duplicates, counts, a failed
// search.
inline FakeVault fixture_vault() {
  FakeVault v;
  v.searches["OpenAI"] = vault::SearchList{{entry(R"({"entry_id":"o","data":{
      "urls":["https://api.example.com"],
      "fields":[{"label":"API_KEY","value":"sk-openai-1"}]}})")}};
  v.searches["Svc"] = vault::SearchWrapped{{entry(R"({"entry_id":"s","vault_data":{
      "urls":["*.example.com","[::1]:8443"],
      "fields":[{"label":"key","value":"svc-key-1"},
                {"label":"KEY","value":"not the first"},
                {"label":"a/b","value":"svc-ab-2"},
                {"label":"sealed","value":"sealed:svc-sealed-3","tier":2},
                {"label":"broken","value":"not sealed","tier":2},
                {"label":"hw","value":"hw-5","tier":3},
                {"label":"t0","value":"t0-6","tier":0},
                {"label":"loop","value":"x tarnvale://Svc/key"},
                {"label":"lf","value":"a\nb"},
                {"label":"del","value":"a\u007fb"},
                {"label":"latin","value":"caf\u00e9"},
                {"label":"colon","value":"u:v"}]}})")}};
  v.searches["@Svc"] = vault::SearchList{{entry(R"({"entry_id":"a","data":{
      "urls":["api.example.com"],"fields":[{"label":"key","value":"at-key-4"}]}})")}};
  v.searches["Other"] = vault::SearchList{{entry(R"({"entry_id":"x","data":{
      "urls":["other.example.net"],"fields":[{"label":"key","value":"other-7"}]}})")}};
  v.searches["NoData"] = vault::SearchList{{entry(R"({"entry_id":"n"})")}};
  v.searches["Two"] =
      vault::SearchList{{entry(R"({"entry_id":"1"})"), entry(R"({"entry_id":"2"})")}};
  for (std::uint64_t n : {0, 1, 2}) {
    vault::SearchCount count;
    count.count = n;
    count.titles = std::vector<std::string>(n, "Count");
    v.searches["Count" + std::to_string(n)] = count;
  }
  v.searches["Down"] =
      std::unexpected(common::ProxyError{common::codes::kVaultExchange, "POST /gate: down"});
  return v;
}

}  // namespace tarnvale::inject::test
