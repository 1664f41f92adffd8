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
#include "src/vault/entry.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject::test {

// run: drives `work` on a private io_context and returns its value.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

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
          common::ProxyError{common::codes::kTR5036, "decrypt " + label + ": not sealed"});
    }
    co_return core::SecretBytes(
        core::as_bytes(std::string_view(value).substr(kSealedPrefix.size())));
  }
};

}  // namespace tarnvale::inject::test
