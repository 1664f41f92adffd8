/*
 * Resolves a host name and sifts the answer through the guard. A lookup has two halves:
 * system_resolve blocks on a pool thread and turns the getaddrinfo list into asio addresses, then
 * filter_resolved judges them once the coroutine has resumed. Failures travel as ResolveError
 * values, so each step either passes on an address list or ends the lookup.
 */
#include "src/netguard/resolver.hpp"

#include <memory>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "src/common/proxy_error.hpp"
#include "src/common/runtime.hpp"
#include "src/netguard/guard.hpp"

namespace tarnvale::netguard {
namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

// EAI_SYSTEM only says that the reason is in errno, so the caller passes the errno it saved right
// after the lookup.
std::string resolver_error_text(int rc, int saved_errno) {
  if (rc == EAI_SYSTEM) return std::strerror(saved_errno);
  return gai_strerror(rc);
}

// Other families, and entries too short for their sockaddr, give nullopt; the length checks keep
// each memcpy inside the entry.
std::optional<asio::ip::address> to_address(const addrinfo& entry) {
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, entry.ai_addr, sizeof sin);
    asio::ip::address_v4::bytes_type bytes;
    // Both sides hold network byte order, so the bytes are copied without swapping.
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return asio::ip::address(asio::ip::address_v4(bytes));
  }
  if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, entry.ai_addr, sizeof sin6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    return asio::ip::address(asio::ip::address_v6(bytes, sin6.sin6_scope_id));
  }
  return std::nullopt;
}

}  // namespace

std::string resolution_error_text(std::string_view host) {
  std::string text(common::codes::kUpstream);
  text += ": ";
  text += host;
  text += " resolves only to blocked (private/link-local/IMDS) addresses";
  return text;
}

ResolveResult filter_resolved(std::string_view host, std::vector<asio::ip::address> addresses,
                              bool allow_private) {
  if (allow_private) return addresses;
  std::erase_if(addresses, [](const asio::ip::address& a) { return is_blocked(a); });
  // A list that arrives empty ends here too, whereas with allow_private it is returned as it is.
  if (addresses.empty()) {
    return std::unexpected(
        ResolveError{ResolveError::Kind::kPermissionDenied, resolution_error_text(host)});
  }
  return addresses;
}

ResolveResult system_resolve(const std::string& host) {
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(
        ResolveError{ResolveError::Kind::kResolver, "host name contains a NUL byte"});
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  errno = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Saved at once, before a later call can overwrite it.
  int saved_errno = errno;
  AddrinfoPtr list(raw);
  if (rc != 0) {
    return std::unexpected(
        ResolveError{ResolveError::Kind::kResolver, resolver_error_text(rc, saved_errno)});
  }
  std::vector<asio::ip::address> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (auto address = to_address(*entry)) addresses.push_back(*address);
  }
  return addresses;
}

asio::awaitable<ResolveResult> GuardedResolver::resolve(std::string host) const {
  // A named local rather than a temporary in the co_await expression, which g++ 12
  // mishandles for lambdas that own memory.
  auto job = [host] { return system_resolve(host); };
  // Two results are nested: the outer tells whether the job ran, the inner is what system_resolve
  // returned.
  auto resolved = co_await common::run_blocking(*pool_, std::move(job));
  if (!resolved) {
    co_return std::unexpected(ResolveError{
        ResolveError::Kind::kTask, "name resolution task failed: " + resolved.error().what});
  }
  if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
  // allow_private_ is read after the suspension, so the GuardedResolver must live until the
  // coroutine ends.
  co_return filter_resolved(host, std::move(**resolved), allow_private_);
}

}  // namespace tarnvale::netguard
