/*
 * Replaces references in header values with vault secrets and refuses a request in which one is
 * left. inject_references drives the pass: it counts first, lets rewrite_headers work through the
 * head name by name, then scans the finished head and its target. Below that, rewrite_value cuts a
 * value at each reference and resolve_reference fetches the secret through search, host binding
 * and field. The counting, listing, reporting and rewriting loops share next_reference and the
 * MAX_REFS_PER_VALUE cap, so they agree on which references of a value take part.
 */
#include "src/inject/references.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"
#include "src/inject/binding.hpp"
#include "src/inject/tiers.hpp"

namespace tarnvale::inject {
namespace {

using common::ProxyError;
namespace codes = common::codes;

// Bytes that end a token. Any other byte, a quote or a closing bracket included, stays part of the
// field.
constexpr std::string_view kDelimiters = " \t\r\n,;";

constexpr std::string_view kLeftover =
    "an unresolvable tarnvale:// reference remained; refusing to forward it upstream";

// target_scan_text: the request target's path and query. An origin-form target is all
// path and query; an absolute-form target contributes its path and query. A target that
// does not parse is scanned whole, so nothing in it can slip past the check.
std::string_view target_scan_text(std::string_view target) {
  if (target.starts_with('/')) return target;
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) return target;
  auto path_and_query = parsed->encoded_target();
  return {path_and_query.data(), path_and_query.size()};
}

// A count of 1 can come here only from a count-only reply, because single_entry passes on sizes
// other than 1. Its message therefore speaks of a missing entry, not of a wrong title.
ProxyError count_error(std::string_view title, std::uint64_t count) {
  if (count == 0) return ProxyError{codes::kTitleNotFound, core::concat("'", title, "' not found")};
  if (count == 1) {
    return ProxyError{codes::kCountOnlyReply,
                      core::concat("the vault returned a count-only reply for '", title,
                                   "' with no entry; cannot verify the destination binding or "
                                   "decrypt. Retry, and report this if it persists")};
  }
  return ProxyError{codes::kTitleAmbiguous,
                    core::concat("'", title, "' matched ", count, " entries; use an exact title")};
}

std::expected<vault::Entry, ProxyError> single_entry(std::vector<vault::Entry> entries,
                                                     std::string_view title) {
  if (entries.size() != 1) return std::unexpected(count_error(title, entries.size()));
  return std::move(entries.front());
}

// The pointer leads into `entry`, which must outlive it. An entry without data gives the same null
// as an unknown label, and of two labels that differ only in case the first wins.
const vault::Field* field_named(const vault::Entry& entry, std::string_view label) {
  if (!entry.data) return nullptr;
  for (const auto& field : entry.data->fields) {
    if (core::ascii_iequals(field.label, label)) return &field;
  }
  return nullptr;
}

// next_reference: skips `rest` to the next occurrence of the scheme and parses the
// reference there; nothing when there is none or it is malformed (`rest` then starts at
// the malformed one, or is empty).
std::optional<CredentialRef> next_reference(std::string_view& rest) {
  // On success `rest` starts at the reference itself, not after it. Each caller then drops
  // ref->text.size() bytes; without that step the next call would parse the same reference again.
  auto start = find_scheme(rest);
  if (start == std::string_view::npos) {
    rest.remove_prefix(rest.size());
    return std::nullopt;
  }
  rest.remove_prefix(start);
  return parse_credential_ref(rest);
}

// header_names: the distinct header names of `head`, in its order.
std::vector<std::string> header_names(const RequestHead& head) {
  std::vector<std::string> names;
  for (const auto& field : head) {
    auto name = to_std(field.name_string());
    bool seen = false;
    for (const auto& known : names) seen = seen || core::ascii_iequals(known, name);
    if (!seen) names.emplace_back(name);
  }
  return names;
}

// Copies, not views: rewrite_headers still reads them after lookups have suspended it and after
// the header has been erased, when note_references needs the agent's text.
std::vector<std::string> text_values(const RequestHead& head, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& field : head) {
    auto value = to_std(field.value());
    if (core::ascii_iequals(to_std(field.name_string()), name) && is_text_value(value)) {
      values.emplace_back(value);
    }
  }
  return values;
}

// note_references: adds each reference rewrite_value resolved in `value` (the agent's
// text, before rewriting) to `injected` as written into `header`, once per pair.
void note_references(std::string_view value, const std::string& header, Injections& injected) {
  const std::string place = core::concat("header:", header);
  std::string_view rest = value;
  // Same cap as rewrite_value, so a 17th reference, which was not replaced, is not reported
  // either. The loop also ends at the first malformed reference, as the rewrite does.
  for (std::size_t count = 0; count < MAX_REFS_PER_VALUE; ++count) {
    auto ref = next_reference(rest);
    if (!ref) break;
    rest.remove_prefix(ref->text.size());
    Injection injection{Injection::Source::kReference, core::concat(ref->title, "/", ref->field),
                        place};
    if (std::find(injected.begin(), injected.end(), injection) == injected.end()) {
      injected.push_back(std::move(injection));
    }
  }
}

// reference_names: the "Title/field" of each reference rewrite_value resolves in `value`,
// joined by ", ".
std::string reference_names(std::string_view value) {
  std::string names;
  std::string_view rest = value;
  for (std::size_t count = 0; count < MAX_REFS_PER_VALUE; ++count) {
    auto ref = next_reference(rest);
    if (!ref) break;
    rest.remove_prefix(ref->text.size());
    names += core::concat(names.empty() ? "" : ", ", ref->title, "/", ref->field);
  }
  return names;
}

void scrub_all(std::vector<std::string>& values) noexcept {
  for (auto& value : values) scrub(value);
}

// keep_values: adds to `kept` the whole rewritten header value (shown as the agent wrote
// it) followed by the field values resolved inside it, when anything was resolved.
void keep_values(std::string_view written_by_agent, std::string_view rewritten,
                 std::vector<InjectedValue> fields, std::vector<InjectedValue>& kept) {
  // No resolved field means the text holds no secret, so a plain value sharing the header's name
  // adds nothing to `kept`.
  if (fields.empty()) return;
  kept.push_back(InjectedValue{core::SecretBytes(core::as_bytes(rewritten)),
                               std::string(written_by_agent), reference_names(written_by_agent)});
  for (auto& field : fields) kept.push_back(std::move(field));
}

// rewrite_header: replaces every value of `name` with `rewritten` (all checked first, so a
// bad value leaves the header as it was).
std::expected<void, ProxyError> rewrite_header(RequestHead& head, const std::string& name,
                                               const std::vector<std::string>& rewritten) {
  for (const auto& value : rewritten) {
    if (!is_valid_header_value(value)) {
      return std::unexpected(
          ProxyError{codes::kSecretUnusable,
                     core::concat("injected value not a valid header: ", kHeaderValueError)});
    }
  }
  // Erasing removes the fields of this name together, so `rewritten` must also carry the values
  // that held no reference.
  head.erase(name);
  for (const auto& value : rewritten) head.insert(name, value);
  return {};
}

}  // namespace

std::size_t find_scheme(std::string_view text) noexcept {
  const std::size_t n = kReferenceScheme.size();
  // Adding n to i, rather than subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping when the text is shorter than the scheme.
  for (std::size_t i = 0; i + n <= text.size(); ++i) {
    // Most bytes are not a "t": only those start the full comparison.
    if ((text[i] | 0x20) != 't') continue;
    if (core::ascii_iequals(text.substr(i, n), kReferenceScheme)) return i;
  }
  return std::string_view::npos;
}

bool contains_reference(std::string_view bytes) noexcept {
  return find_scheme(bytes) != std::string_view::npos;
}

std::optional<CredentialRef> parse_credential_ref(std::string_view at, bool field_ends_at_slash) {
  const std::size_t n = kReferenceScheme.size();
  if (at.size() < n || !core::ascii_iequals(at.substr(0, n), kReferenceScheme)) return std::nullopt;
  std::string_view token = at.substr(n);
  token = token.substr(0, token.find_first_of(kDelimiters));
  auto slash = token.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // With the flag, "db/pass/x" is cut to "db/pass"; without it the field would be "pass/x". The
  // cut comes before `text` is measured, so the "/x" stays outside the reference and is kept by
  // the rewriter.
  if (field_ends_at_slash) token = token.substr(0, token.find('/', slash + 1));
  std::string_view title = token.substr(0, slash);
  std::string_view field = token.substr(slash + 1);
  // "user@db" gives the title "db", while "@db" keeps its "@" because the search starts at index
  // 1. "user@" leaves an empty title, which the next check rejects.
  if (title.find('@', 1) != std::string_view::npos) title = title.substr(title.rfind('@') + 1);
  if (title.empty() || field.empty()) return std::nullopt;
  // `text` is never empty: the scheme's 11 bytes, a title, a slash and a field make at least 14.
  // Loops that advance by its length therefore always move forward.
  return CredentialRef{std::string(title), std::string(field),
                       std::string(at.substr(0, n + token.size()))};
}

bool request_carries_reference(const RequestHead& head) {
  for (const auto& field : head) {
    if (contains_reference(to_std(field.value()))) return true;
  }
  return contains_reference(target_scan_text(to_std(head.target())));
}

std::expected<vault::Entry, ProxyError> interpret_search(vault::SearchResponse response,
                                                         std::string_view title) {
  if (auto* list = std::get_if<vault::SearchList>(&response)) {
    return single_entry(std::move(list->entries), title);
  }
  if (auto* wrapped = std::get_if<vault::SearchWrapped>(&response)) {
    return single_entry(std::move(wrapped->entries), title);
  }
  // The variant must hold a SearchCount by now. Another alternative added to SearchResponse needs
  // its own branch above, or std::get throws here.
  return std::unexpected(count_error(title, std::get<vault::SearchCount>(response).count));
}

boost::asio::awaitable<std::expected<core::SecretBytes, ProxyError>> resolve_reference(
    const CredentialRef& ref, const vault::VaultLookup& vault, std::string_view target_host) {
  // Named, not a temporary inside co_await: g++ 12 may destroy the copied title twice.
  auto searching = vault.search(ref.title);
  auto found = co_await std::move(searching);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto entry = interpret_search(std::move(*found), ref.title);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Tested before the label, so a request for an unbound host gets the same refusal whether or not
  // the field exists.
  if (!entry_binds_host(*entry, target_host)) {
    co_return std::unexpected(
        ProxyError{codes::kNotBoundToDestination,
                   core::concat("credential '", ref.title, "' is not bound to destination '",
                                target_host, "'; refusing to inject")});
  }
  const vault::Field* field = field_named(*entry, ref.field);
  if (field == nullptr) {
    co_return std::unexpected(ProxyError{
        codes::kFieldNotFound, core::concat("field '", ref.field, "' not found in entry")});
  }
  // `field` points into the entry, which stays alive in this coroutine's frame until the awaited
  // call has finished.
  co_return co_await resolve_field_value(vault, *field);
}

std::size_t references_to_resolve(std::string_view value) {
  std::size_t count = 0;
  for (std::string_view rest = value; count < MAX_REFS_PER_VALUE; ++count) {
    auto ref = next_reference(rest);
    if (!ref) break;
    rest.remove_prefix(ref->text.size());
  }
  return count;
}

boost::asio::awaitable<std::expected<std::string, ProxyError>> rewrite_value(
    std::string_view value, const vault::VaultLookup& vault, std::string_view target_host,
    std::vector<InjectedValue>* resolved_values) {
  std::string out;
  out.reserve(value.size());
  std::string_view rest = value;
  for (std::size_t count = 0; count < MAX_REFS_PER_VALUE; ++count) {
    const std::size_t before = rest.size();
    auto ref = next_reference(rest);
    out += value.substr(value.size() - before, before - rest.size());
    if (!ref) break;  // a malformed reference and the rest stay; the leftover check refuses
    auto resolved = co_await resolve_reference(*ref, vault, target_host);
    if (!resolved) {
      // An earlier reference in the same value may already have put its secret into `out`.
      scrub(out);
      co_return std::unexpected(std::move(resolved.error()));
    }
    // Appended before the move below, which hands the resolved bytes over to `resolved_values`.
    out += resolved->text();
    if (resolved_values) {
      resolved_values->push_back(InjectedValue{std::move(*resolved), ref->text,
                                               core::concat(ref->title, "/", ref->field)});
    }
    rest.remove_prefix(ref->text.size());
  }
  // Non-empty when the cap was reached or a malformed reference stopped the loop; references in it
  // stay in the text for the leftover check to find.
  out += rest;
  co_return out;
}

// Repeats count each time, since each is looked up separately. A value with 20 references adds 16,
// the number rewrite_value would resolve.
std::size_t header_references(const RequestHead& head) {
  std::size_t total = 0;
  for (const auto& field : head) {
    auto value = to_std(field.value());
    if (is_text_value(value)) total += references_to_resolve(value);
  }
  return total;
}

// The results own their strings, so they stay usable after the head changes. Repeats are kept,
// which makes the list's length equal to header_references.
std::vector<CredentialRef> header_reference_list(const RequestHead& head) {
  std::vector<CredentialRef> refs;
  for (const auto& field : head) {
    auto value = to_std(field.value());
    if (!is_text_value(value)) continue;
    std::string_view rest = value;
    for (std::size_t count = 0; count < MAX_REFS_PER_VALUE; ++count) {
      auto ref = next_reference(rest);
      if (!ref) break;
      rest.remove_prefix(ref->text.size());
      refs.push_back(std::move(*ref));
    }
  }
  return refs;
}

ProxyError too_many_references() {
  return ProxyError{codes::kUnresolvedReference,
                    core::concat("more than ", kMaxRefsPerRequest,
                                 " tarnvale:// references in one request; refusing to "
                                 "resolve any of them")};
}

ProxyError reference_left() {
  return ProxyError{codes::kUnresolvedReference, std::string(kLeftover)};
}

// On an error `injected` can already hold secrets, from earlier headers and from the failing one,
// because keep_values runs before rewrite_header.
boost::asio::awaitable<std::expected<void, ProxyError>> rewrite_headers(
    RequestHead& head, const vault::VaultLookup& vault, std::string_view target_host,
    Injected& injected) {
  for (const auto& name : header_names(head)) {
    auto values = text_values(head, name);
    bool referenced = false;
    // A malformed reference is enough to enter the rewrite. Its text comes back unchanged and is
    // refused by the later check in inject_references.
    for (const auto& value : values) referenced = referenced || contains_reference(value);
    if (!referenced) continue;

    std::vector<std::string> rewritten;
    rewritten.reserve(values.size());
    for (const auto& value : values) {
      std::vector<InjectedValue> fields;
      auto result = co_await rewrite_value(value, vault, target_host, &fields);
      if (!result) {
        scrub_all(rewritten);
        co_return std::unexpected(std::move(result.error()));
      }
      // Reads the finished text through a view, so it has to run before the move on the next line.
      keep_values(value, *result, std::move(fields), injected.values);
      rewritten.push_back(std::move(*result));
    }
    auto written = rewrite_header(head, name, rewritten);
    // Scrubbed before `written` is examined, so the plain copies are wiped on success as well as
    // on refusal.
    scrub_all(rewritten);
    if (!written) co_return std::unexpected(std::move(written.error()));
    for (const auto& value : values) note_references(value, name, injected.injections);
  }
  co_return std::expected<void, ProxyError>{};
}

boost::asio::awaitable<std::expected<Injected, ProxyError>> inject_references(
    RequestHead& head, const vault::VaultLookup& vault, std::string_view target_host) {
  // Three headers with 12 references each make 36 and are refused before the vault is asked;
  // exactly 32 pass.
  if (header_references(head) > kMaxRefsPerRequest)
    co_return std::unexpected(too_many_references());
  Injected injected;
  auto rewritten = co_await rewrite_headers(head, vault, target_host, injected);
  if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  // Scans the head as rewritten, so an inserted secret that itself contains the scheme is refused
  // too. This pass does not change the target, so a reference in its path or query also ends here.
  if (request_carries_reference(head)) co_return std::unexpected(reference_left());
  co_return injected;
}

}  // namespace tarnvale::inject
