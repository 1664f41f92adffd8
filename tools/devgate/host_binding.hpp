#pragma once
// Which entries a URL's host is bound to. The gate binds exactly as the proxy checks
// binding, so every entry the gate offers for a URL is one the proxy accepts for it:
//   url_host: strip blanks, any "scheme://", the path/query/fragment, any "user@"; an
//             "[v6]" literal gives what is inside the brackets, otherwise what precedes
//             the first ":"; lower-cased; empty -> nothing.
//   entry binding: a `urls` element "*.d" or ".d" binds d and every subdomain of d; any
//             other element binds its own host only; one trailing "." is ignored on both
//             sides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::devgate {

// url_host: the host of a URL or `urls` element in lower case, or nothing.
std::optional<std::string> url_host(std::string_view text);

// urls_bind_host: whether any element of `urls` binds `host`.
bool urls_bind_host(const std::vector<std::string>& urls, std::string_view host);

}  // namespace tarnvale::devgate
