#pragma once
// GuardedResolver: the name resolver of the upstream client. It asks the system resolver
// on the blocking pool (never on an I/O thread) and, unless the allow-private switch is
// on, drops every address the guard refuses, so a name that points only at refused
// addresses cannot be reached. The port is chosen later by the connector.
//
// The connector must hand a host to the resolver only when parse_ip_literal (guard.hpp)
// says it is not a literal; a literal is connected to directly, having been examined by
// guard_connect_target already.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarnvale::netguard {

namespace asio = boost::asio;

// ResolveError: why a name gave no usable address. kPermissionDenied is the guard's
// refusal (every address was blocked); kResolver a failure of the system resolver, its
// text as the resolver reports it; kTask a resolution job that failed on the pool.
struct ResolveError {
  enum class Kind { kPermissionDenied, kResolver, kTask };
  Kind kind;
  std::string text;
};

using ResolveResult = std::expected<std::vector<asio::ip::address>, ResolveError>;

// resolution_error_text: "TR-5070: <host> resolves only to blocked
// (private/link-local/IMDS) addresses".
std::string resolution_error_text(std::string_view host);

// filter_resolved: `addresses` unchanged when `allow_private`; otherwise those that
// is_blocked refuses are dropped, the rest kept in order. No address left gives the
// kPermissionDenied error with resolution_error_text(host).
ResolveResult filter_resolved(std::string_view host, std::vector<asio::ip::address> addresses,
                              bool allow_private);

// system_resolve: every address the system resolver gives for `host` (stream sockets, any
// family, in the resolver's order). Blocks; call it on the blocking pool. A host containing
// a NUL byte is refused before the resolver sees it, since the resolver would read only
// the part before the NUL.
ResolveResult system_resolve(const std::string& host);

class GuardedResolver {
 public:
  // The resolver runs its lookups on `blocking_pool`, which must outlive it.
  GuardedResolver(asio::thread_pool& blocking_pool, bool allow_private) noexcept
      : pool_(&blocking_pool), allow_private_(allow_private) {}

  // resolve: system_resolve on the blocking pool, then filter_resolved. Resumes on the
  // caller's executor.
  asio::awaitable<ResolveResult> resolve(std::string host) const;

  bool allow_private() const noexcept { return allow_private_; }

 private:
  asio::thread_pool* pool_;
  bool allow_private_;
};

}  // namespace tarnvale::netguard
