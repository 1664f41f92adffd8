#pragma once
// Destination binding: an entry may be injected only into requests for a host that one of
// its `urls` names, so a credential can never be sent to a destination its owner did not
// list, whatever the agent writes.

#include <optional>
#include <string>
#include <string_view>

#include "src/vault/entry.hpp"

namespace tarnvale::inject {

// url_host: the host of a URL or of a `urls` pattern, lower-cased (ASCII), without IPv6
// brackets, port or user part. Surrounding white space and everything up to the first
// "://" are dropped, the text is cut at the first "/", "?" or "#", and the remaining
// authority is parsed strictly as an RFC 3986 authority ("*" is a valid name character, so
// wildcard patterns parse). Nothing for an empty host, an authority that does not parse,
// a percent-encoded name or an IPvFuture literal.
std::optional<std::string> url_host(std::string_view text);

// entry_binds_host: whether one of `entry`'s data.urls covers `host`. `host` loses every
// leading and trailing "[" and "]" and is lower-cased; both it and each pattern lose one
// trailing ".". A pattern "*.d" or ".d" covers d and every subdomain of d at any depth;
// any other pattern covers exactly its host. An empty host is never bound.
bool entry_binds_host(const vault::Entry& entry, std::string_view host);

}  // namespace tarnvale::inject
