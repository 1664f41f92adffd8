#include "src/server/tls.hpp"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "libs/core/tls_groups.hpp"
#include "libs/core/trust_file.hpp"

namespace tarnvale::server {
namespace {

namespace fs = std::filesystem;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// The modes' constants, whose addresses the ALPN callback is given.
constexpr Http2Mode kModes[] = {Http2Mode::kAuto, Http2Mode::kPrefer, Http2Mode::kOff};

const Http2Mode* mode_constant(Http2Mode mode) {
  for (const auto& constant : kModes) {
    if (constant == mode) return &constant;
  }
  return &kModes[0];
}

// offered_protocol: `name` as it sits in the offered list, or nullopt.
std::optional<std::string_view> offered_protocol(std::span<const unsigned char> offered,
                                                 std::string_view name) {
  std::size_t at = 0;
  while (at < offered.size()) {
    const std::size_t length = offered[at++];
    if (length == 0 || length > offered.size() - at) break;
    std::string_view protocol(reinterpret_cast<const char*>(offered.data() + at), length);
    if (protocol == name) return protocol;
    at += length;
  }
  return std::nullopt;
}

// select_alpn: the ALPN choice. Returning ALERT_FATAL makes OpenSSL end the handshake
// with the no_application_protocol alert.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  const auto mode = *static_cast<const Http2Mode*>(arg);
  auto chosen = select_tunnel_protocol(mode, {in, inlen});
  if (!chosen) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = reinterpret_cast<const unsigned char*>(chosen->data());
  *outlen = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

// new_context: a context of `method` that speaks TLS 1.2 and 1.3 only and releases a
// connection's record buffers while it idles.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> new_context(
    asio::ssl::context::method method) {
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(method);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TLS context: ") + e.what());
  }
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(openssl_error("TLS versions"));
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

// add_certificate_directory: a hashed certificate directory (files named after the subject
// hash, "<hash>.0", as c_rehash makes them), searched when a chain needs an issuer: nothing
// is read at start-up, and only the few files a handshake needs are ever opened.
void add_certificate_directory(X509_STORE* store, const fs::path& directory) {
  X509_STORE_load_path(store, directory.c_str());
}

}  // namespace

std::optional<std::string_view> select_tunnel_protocol(Http2Mode mode,
                                                       std::span<const unsigned char> offered) {
  auto http11 = offered_protocol(offered, kTunnelAlpn);
  if (mode == Http2Mode::kOff) return http11;
  auto h2 = offered_protocol(offered, kTunnelAlpnH2);
  if (mode == Http2Mode::kPrefer) return h2 ? h2 : http11;
  return http11 ? http11 : h2;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tunnel_tls_context(
    Http2Mode mode) {
  auto context = new_context(asio::ssl::context::tls_server);
  if (!context) return context;
  SSL_CTX* ctx = (*context)->native_handle();
  // Each tunnel presents a leaf for its own host, so a session is never resumed across
  // contexts; keeping no cache holds memory flat however many agents connect.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<Http2Mode*>(mode_constant(mode)));
  return context;
}

TrustSources trust_sources_from_environment() {
  TrustSources sources;
  if (const char* file = std::getenv("SSL_CERT_FILE")) {
    sources.use_system = false;
    sources.file = fs::path(file);
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR")) {
    sources.use_system = false;
    std::string_view list(dirs);
    for (;;) {
      auto colon = list.find(':');
      auto entry = list.substr(0, colon);
      if (!entry.empty()) sources.directories.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return sources;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_upstream_tls_context(
    const TrustSources& trust) {
  constexpr int kUpstreamSecurityLevel = 2;
  auto context = new_context(asio::ssl::context::tls_client);
  if (!context) return context;
  SSL_CTX* ctx = (*context)->native_handle();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  core::offer_client_groups(ctx);
  // Level 2 refuses RSA keys under 2048 bits and SHA-1 signatures anywhere in the upstream's
  // chain. Debian's OpenSSL defaults to it, others to level 1; a higher configured level stays.
  if (SSL_CTX_get_security_level(ctx) < kUpstreamSecurityLevel) {
    SSL_CTX_set_security_level(ctx, kUpstreamSecurityLevel);
  }
  if (trust.use_system) {
    // Loading errors are ignored: an empty store only makes handshakes fail.
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (trust.file) core::add_trust_file(store, *trust.file);
    for (const auto& directory : trust.directories) add_certificate_directory(store, directory);
  }
  ERR_clear_error();
  return context;
}

}  // namespace tarnvale::server
