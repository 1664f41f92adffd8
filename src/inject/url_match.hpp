#pragma once
// URL-match injection: for a request without any reference, the vault picks the entry by
// the request URL. Exactly one entry, bound to the URL's host, gives one authentication
// header by the first field shape it has: bearer ("key", "apikey", "api_key", "token",
// "secret", "bearer", "access_token" -> Authorization: Bearer), api-key ("x-api-key",
// "api-key" -> x-api-key) or basic ("username" and "password" -> Authorization: Basic).

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/common/proxy_error.hpp"
#include "src/inject/header_value.hpp"
#include "src/inject/injection.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject {

// entry_title: the entry's title, from its record or else from its readable data; empty
// when it has none.
std::string entry_title(const vault::Entry& entry);

// inject_by_url_match: no entry leaves `head` untouched; two or more fail with TR-5051; an
// entry not bound to the host of `match_url` with TR-5054 (before any field is read); an
// entry with no field shape with TR-5052; a formed value with a control byte with TR-5053,
// the head unchanged. Errors of the lookup and of the tier rules pass unchanged, and a shape
// whose field cannot be resolved is never skipped for a later one. The written header
// replaces every value the agent sent for it. Returns the entry's title and the header
// written, or nothing when no entry matched, and the values written: the whole header value
// when it carries a scheme word (shown as "Bearer " or "Basic " and the reference of the
// token or password field, "tarnvale://<title>/<label>"), then each field value used (shown
// as its reference).
boost::asio::awaitable<std::expected<Injected, common::ProxyError>> inject_by_url_match(
    RequestHead& head, const vault::VaultLookup& vault, std::string_view match_url);

}  // namespace tarnvale::inject
