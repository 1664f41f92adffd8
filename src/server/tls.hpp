#pragma once
// The two TLS contexts of a running proxy, each built once and shared by every
// connection: the server side of the tunnels (the agent's TLS is terminated with a leaf of
// the local CA, set per connection) and the client side towards the destinations.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace tarnvale::server {

namespace asio = boost::asio;

// The only application protocol a tunnel speaks.
inline constexpr std::string_view kTunnelAlpn = "http/1.1";

// make_tunnel_tls_context: TLS 1.2 and 1.3 with the library's default suites and groups,
// no client authentication, no certificate (each connection gets its leaf), ALPN limited
// to "http/1.1": a client offering ALPN without it fails the handshake with the
// no_application_protocol alert, a client offering none is served. Record buffers are
// released while a connection is idle, and no server-side session cache is kept.
// Fails with OpenSSL's error text.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tunnel_tls_context();

// TrustSources: where upstream server certificates are anchored: the operating system's
// default trust store, or exactly the given file and directories.
struct TrustSources {
  bool use_system = true;
  std::optional<std::filesystem::path> file;
  std::vector<std::filesystem::path> directories;
};

// trust_sources_from_environment: SSL_CERT_FILE and SSL_CERT_DIR (directories separated
// by ':'), read once; when either is set the system store is not used.
TrustSources trust_sources_from_environment();

// make_upstream_tls_context: TLS 1.2 and 1.3 client, peer verification required, OpenSSL
// security level 2 at least (no RSA key under 2048 bits, no SHA-1 signature), no
// ALPN, trust anchors from `trust`: the PEM certificates of the file, and the directories
// as hashed certificate directories looked up on demand (the standard SSL_CERT_DIR form).
// Unparsable certificates and unreadable files are skipped; an
// empty store only makes every upstream handshake fail. Fails with OpenSSL's error text
// when the context itself cannot be made.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_upstream_tls_context(
    const TrustSources& trust);

}  // namespace tarnvale::server
