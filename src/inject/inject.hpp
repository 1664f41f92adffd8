#pragma once
// Credential injection: the entry point the tunnel calls once per request, after the Host
// check and before the request goes upstream. A request that carries a credential
// reference anywhere gets reference injection; one that carries none gets URL-match
// injection. The method never changes.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/injection.hpp"

namespace tarnvale::vault {
class VaultLookup;
}  // namespace tarnvale::vault

namespace tarnvale::inject {

// InjectPlaces: where references are looked for: everywhere (header values, the target's
// path and query, Basic credentials, a body held whole), or in header values only (a
// reference in the target is then refused, and the body is never looked at).
enum class InjectPlaces { kAll, kHeaders };

// UsePolicy: which vault entries the request being injected may use, by title. It is asked
// for the title of every reference the request holds before the vault is asked for any of
// them (a refused title costs no secret), for the title of every search, and for the title
// of the entry a URL match names before any of its fields is read.
class UsePolicy {
 public:
  virtual ~UsePolicy() = default;
  // allows: nothing when the request may use the entry titled `title`; else the refusal
  // the agent is answered with (its detail names no value).
  virtual std::expected<void, common::ProxyError> allows(std::string_view title) const = 0;
};

// inject_credentials: rewrites `head` (and `body`, the request body held whole, when given
// and `places` is kAll) in place for forwarding to `target_host` (the tunnel's host without
// brackets or port, as received). `match_url` is "https://", the tunnel's authority and the
// request path without its query as the agent wrote it; it is used only when the request
// carries no reference in any place looked at. `policy`, when given, decides which entries
// the request may use; its refusal ends injection before the vault gives any secret for the
// refused title (for a URL match, before the matched entry's fields are read). Returns what
// was injected where and the values written (both empty when nothing was). On failure the
// head and body may be partly rewritten and must not be forwarded; the error's detail never
// contains a credential value.
boost::asio::awaitable<std::expected<Injected, common::ProxyError>> inject_credentials(
    boost::beast::http::request_header<>& head, core::SecretText* body,
    const vault::VaultLookup& vault, std::string_view target_host, std::string_view match_url,
    InjectPlaces places = InjectPlaces::kAll, const UsePolicy* policy = nullptr);

}  // namespace tarnvale::inject
