#pragma once
// The two TLS contexts of a running proxy, each built once and shared by every
// connection: the server side of the tunnels (the agent's TLS is terminated with a leaf of
// the local CA, set per connection) and the client side towards the destinations.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace tarnvale::server {

namespace asio = boost::asio;

// The application protocols a tunnel speaks.
inline constexpr std::string_view kTunnelAlpn = "http/1.1";
inline constexpr std::string_view kTunnelAlpnH2 = "h2";

// Http2Mode: when a tunnel speaks HTTP/2 (TARNVALE_PROXY_HTTP2). kAuto: "http/1.1" when
// the agent offers it, "h2" when it offers h2 and not http/1.1; kPrefer: "h2" whenever it
// is offered; kOff: "http/1.1" only.
enum class Http2Mode { kAuto, kPrefer, kOff };

// select_tunnel_protocol: the protocol chosen from `offered` (the ALPN extension's wire
// form: length-prefixed names) under `mode`, or nullopt when none is acceptable (the
// handshake then fails with the no_application_protocol alert). A malformed list is read
// up to its first malformed name.
std::optional<std::string_view> select_tunnel_protocol(Http2Mode mode,
                                                       std::span<const unsigned char> offered);

// make_tunnel_tls_context: TLS 1.2 and 1.3 with the library's default suites and groups,
// no client authentication, no certificate (each connection gets its leaf), ALPN chosen by
// select_tunnel_protocol under `mode`: a client offering ALPN without an acceptable
// protocol fails the handshake with the no_application_protocol alert, a client offering
// none is served HTTP/1.1. Record buffers are released while a connection is idle, and no
// server-side session cache is kept. Fails with OpenSSL's error text.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tunnel_tls_context(
    Http2Mode mode = Http2Mode::kAuto);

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
