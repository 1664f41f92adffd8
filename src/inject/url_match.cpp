#include "src/inject/url_match.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "libs/core/codec.hpp"
#include "libs/core/text.hpp"
#include "src/inject/binding.hpp"
#include "src/inject/references.hpp"
#include "src/inject/tiers.hpp"

namespace tarnvale::inject {
namespace {

using common::ProxyError;
namespace codes = common::codes;

constexpr std::array<std::string_view, 7> kBearerLabels = {
    "key", "apikey", "api_key", "token", "secret", "bearer", "access_token"};
constexpr std::array<std::string_view, 2> kApiKeyLabels = {"x-api-key", "api-key"};
constexpr std::string_view kApiKeyHeader = "x-api-key";

// labelled: the field whose lower-cased label is `label`; of several, the last in the entry.
const vault::Field* labelled(const vault::Entry& entry, std::string_view label) {
  if (!entry.data) return nullptr;
  const vault::Field* found = nullptr;
  for (const auto& field : entry.data->fields) {
    if (core::ascii_iequals(field.label, label)) found = &field;
  }
  return found;
}

template <std::size_t N>
const vault::Field* first_labelled(const vault::Entry& entry,
                                   const std::array<std::string_view, N>& labels) {
  for (auto label : labels) {
    if (const auto* field = labelled(entry, label)) return field;
  }
  return nullptr;
}

// set_header: replaces every value of `name` with `value`, or leaves the head unchanged.
std::expected<void, ProxyError> set_header(RequestHead& head, std::string_view name,
                                           std::string& value) {
  if (!is_valid_header_value(value)) {
    scrub(value);
    return std::unexpected(ProxyError{codes::kMatchHeaderInvalid,
                                      core::concat("bad header value: ", kHeaderValueError)});
  }
  head.set(name, value);
  scrub(value);
  return {};
}

std::expected<vault::Entry, ProxyError> bound_entry(std::vector<vault::Entry> entries,
                                                    std::string_view match_url) {
  if (entries.size() > 1) {
    return std::unexpected(
        ProxyError{codes::kMatchAmbiguous, "ambiguous match; use tarnvale:// to disambiguate"});
  }
  auto host = url_host(match_url);
  if (!host) {
    return std::unexpected(
        ProxyError{codes::kMatchNotBound, "upstream URL has no host to bind to"});
  }
  if (!entry_binds_host(entries.front(), *host)) {
    return std::unexpected(ProxyError{
        codes::kMatchNotBound,
        "matched entry does not list the upstream host in its urls \u2014 refusing to inject"});
  }
  return std::move(entries.front());
}

// Written: the header value built from an entry and the field values it was built from,
// kept for cleaning the response, each named "Title/label" after its field.
class Written {
 public:
  explicit Written(std::string title) : title_(std::move(title)) {}

  // header: the whole value, shown as `scheme_word` (may be empty) and the reference of
  // the field named `label`.
  void header(const std::string& value, std::string_view scheme_word, std::string_view label) {
    std::string shown = reference(label);
    if (!scheme_word.empty()) shown = core::concat(scheme_word, " ", shown);
    values_.push_back(
        InjectedValue{core::SecretBytes(core::as_bytes(value)), std::move(shown), name(label)});
  }
  // field: one field value used, shown as its reference.
  void field(core::SecretBytes value, std::string_view label) {
    values_.push_back(InjectedValue{std::move(value), reference(label), name(label)});
  }
  std::vector<InjectedValue> take() { return std::move(values_); }

 private:
  std::string name(std::string_view label) const { return core::concat(title_, "/", label); }
  std::string reference(std::string_view label) const {
    return core::concat(kReferenceScheme, title_, "/", label);
  }

  std::string title_;
  std::vector<InjectedValue> values_;
};

boost::asio::awaitable<std::expected<void, ProxyError>> write_bearer(
    RequestHead& head, const vault::VaultLookup& vault, const vault::Field& field,
    Written& written) {
  auto token = co_await resolve_field_value(vault, field);
  if (!token) co_return std::unexpected(std::move(token.error()));
  std::string value = core::concat("Bearer ", token->text());
  written.header(value, "Bearer", field.label);
  written.field(std::move(*token), field.label);
  co_return set_header(head, "Authorization", value);
}

boost::asio::awaitable<std::expected<void, ProxyError>> write_api_key(
    RequestHead& head, const vault::VaultLookup& vault, const vault::Field& field,
    Written& written) {
  auto key = co_await resolve_field_value(vault, field);
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::string value(key->text());
  written.field(std::move(*key), field.label);
  co_return set_header(head, kApiKeyHeader, value);
}

boost::asio::awaitable<std::expected<void, ProxyError>> write_basic(RequestHead& head,
                                                                    const vault::VaultLookup& vault,
                                                                    const vault::Field& username,
                                                                    const vault::Field& password,
                                                                    Written& written) {
  auto user = co_await resolve_field_value(vault, username);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto pass = co_await resolve_field_value(vault, password);
  if (!pass) co_return std::unexpected(std::move(pass.error()));
  core::SecretBytes joined(user->size() + 1 + pass->size());
  std::copy(user->view().begin(), user->view().end(), joined.data());
  joined[user->size()] = ':';
  std::copy(pass->view().begin(), pass->view().end(), joined.data() + user->size() + 1);
  std::string encoded = core::base64_encode(joined.view());
  std::string value = "Basic " + encoded;
  scrub(encoded);
  written.header(value, "Basic", password.label);
  written.field(std::move(*user), username.label);
  written.field(std::move(*pass), password.label);
  co_return set_header(head, "Authorization", value);
}

}  // namespace

std::string entry_title(const vault::Entry& entry) {
  if (entry.title) return *entry.title;
  if (entry.data && entry.data->title) return *entry.data->title;
  return {};
}

boost::asio::awaitable<std::expected<Injected, ProxyError>> inject_by_url_match(
    RequestHead& head, const vault::VaultLookup& vault, std::string_view match_url) {
  // Named, not a temporary inside co_await: g++ 12 may destroy the URL text twice.
  auto matching = vault.match_url(std::string(match_url));
  auto entries = co_await std::move(matching);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  if (entries->empty()) co_return Injected{};
  auto entry = bound_entry(std::move(*entries), match_url);
  if (!entry) co_return std::unexpected(std::move(entry.error()));

  std::expected<void, ProxyError> outcome;
  std::string_view header = "Authorization";
  const std::string title = entry_title(*entry);
  Written written(title);
  const auto* username = labelled(*entry, "username");
  const auto* password = labelled(*entry, "password");
  if (const auto* field = first_labelled(*entry, kBearerLabels)) {
    outcome = co_await write_bearer(head, vault, *field, written);
  } else if (const auto* key = first_labelled(*entry, kApiKeyLabels)) {
    outcome = co_await write_api_key(head, vault, *key, written);
    header = kApiKeyHeader;
  } else if (username != nullptr && password != nullptr) {
    outcome = co_await write_basic(head, vault, *username, *password, written);
  } else {
    co_return std::unexpected(
        ProxyError{codes::kNoFieldShape, "no recognised field shape for URL-match injection"});
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Injected{{{Injection::Source::kUrlMatch, title, core::concat("header:", header)}},
                     written.take()};
}

}  // namespace tarnvale::inject
