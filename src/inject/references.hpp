#pragma once
// Reference injection. An agent writes "tarnvale://<title>/<field>" (scheme in any letter
// case) wherever a credential belongs in a header value; each reference is replaced by the
// value of that field of the single vault entry with that title, once the entry is shown to
// be bound to the tunnel's host. Any reference still present afterwards, anywhere in the
// headers or the request target, refuses the request, so a reference never leaves the
// proxy.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/header_value.hpp"
#include "src/inject/injection.hpp"
#include "src/vault/entry.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject {

inline constexpr std::string_view kReferenceScheme = "tarnvale://";
// At most this many references are substituted in one header value.
inline constexpr std::size_t MAX_REFS_PER_VALUE = 16;
// At most this many references are resolved for one request: each costs a gate exchange,
// so a request with more is refused before the first lookup.
inline constexpr std::size_t kMaxRefsPerRequest = 32;

// CredentialRef: one parsed reference. `text` is the reference exactly as written (scheme
// and token), so substitution advances by its length.
struct CredentialRef {
  std::string title;
  std::string field;
  std::string text;
};

// contains_reference: some 11 consecutive bytes equal the scheme ignoring ASCII case.
bool contains_reference(std::string_view bytes) noexcept;

// find_scheme: the offset of the first occurrence of the scheme ignoring ASCII case, or npos.
std::size_t find_scheme(std::string_view text) noexcept;

// parse_credential_ref: `at` must start with the scheme. The token runs to the first
// space, tab, CR, LF, "," or ";". It splits at its first "/" into title part and field
// (the field may hold more "/"); when the title part has an "@" after its first character,
// the title is what follows its last "@". Nothing for a token without "/", an empty title
// or an empty field. With `field_ends_at_slash` (a reference in a path), the field also
// ends at the first "/" after the title.
std::optional<CredentialRef> parse_credential_ref(std::string_view at,
                                                  bool field_ends_at_slash = false);

// request_carries_reference: contains_reference for any value of any header (raw bytes)
// or for the request target's path and query.
bool request_carries_reference(const RequestHead& head);

// interpret_search: the one entry a search for `title` names. TR-5032 for none (also a
// count of 0), TR-5033 for two or more, TR-5038 for a count-only reply of 1.
std::expected<vault::Entry, common::ProxyError> interpret_search(vault::SearchResponse response,
                                                                 std::string_view title);

// resolve_reference: searches the title, requires one entry bound to `target_host`
// (TR-5037, checked before the field), takes the first field whose label equals the
// reference's field ignoring ASCII case (TR-5034) and resolves it with the tier rules.
// Lower errors pass unchanged. Arguments must outlive the awaitable.
boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> resolve_reference(
    const CredentialRef& ref, const vault::VaultLookup& vault, std::string_view target_host);

// rewrite_value: `value` with its references replaced from left to right, at most
// MAX_REFS_PER_VALUE of them. A malformed reference and everything after it are kept as
// they are; inserted values are never scanned again. The first lookup error ends it. Each
// value inserted is appended to `resolved_values`, when given, shown as its reference.
boost::asio::awaitable<std::expected<std::string, common::ProxyError>> rewrite_value(
    std::string_view value, const vault::VaultLookup& vault, std::string_view target_host,
    std::vector<InjectedValue>* resolved_values = nullptr);

// references_to_resolve: how many references rewrite_value would look up in `value`.
std::size_t references_to_resolve(std::string_view value);

// header_references: how many references rewrite_value would look up in the head's text
// values, all together.
std::size_t header_references(const RequestHead& head);

// header_reference_list: the references rewrite_value would look up in the head's text
// values, in the head's order (header_references of them).
std::vector<CredentialRef> header_reference_list(const RequestHead& head);

// too_many_references: the TR-5030 refusal of a request with more than kMaxRefsPerRequest
// references to resolve; reference_left: the TR-5030 refusal of a reference left anywhere.
common::ProxyError too_many_references();
common::ProxyError reference_left();

// rewrite_headers: the header pass of inject_references (no limit, no leftover check),
// adding what it wrote to `injected`: each header name whose text values hold a reference
// gets all its values replaced by its rewritten text values. TR-5036 for a rewritten value
// that is not a valid header value; lookup errors pass unchanged.
boost::asio::awaitable<std::expected<void, common::ProxyError>> rewrite_headers(
    RequestHead& head, const vault::VaultLookup& vault, std::string_view target_host,
    Injected& injected);

// inject_references: for each header name (in the head's order) whose text values hold a
// reference, replaces all its values by its rewritten text values (values that are not
// text are dropped). TR-5030 before any lookup when the head holds more than
// kMaxRefsPerRequest references to resolve. TR-5036 "injected value not a valid header: ..." when a
// rewritten value is not a valid header value; TR-5030 when a reference is left anywhere
// afterwards. Returns each distinct reference with the header it was written into, in the
// head's order (the place "header:<name>"), and the values written: for each rewritten header
// value, the whole value (shown as the agent wrote it), then each field value in it (shown as its
// reference). On failure the head may be partly rewritten and must be discarded.
boost::asio::awaitable<std::expected<Injected, common::ProxyError>> inject_references(
    RequestHead& head, const vault::VaultLookup& vault, std::string_view target_host);

}  // namespace tarnvale::inject
