#pragma once
// The HTTP exchange of the vault gate: one POST over a new TLS connection, blocking, with
// one deadline for the whole exchange and caps on what the gate may send back.
//
//   request:  POST <gate url>, Content-Type: text/plain, body = base64 of Noise message 1
//   response: status 2xx, body = base64 of Noise message 2 (surrounding blanks tolerated)
//
// Trust comes from the PEM bundle named by SSL_CERT_FILE when set, else libcurl's system
// bundle and directory; it is read once and shared until the bundle file changes.
// Proxy settings of the environment are ignored: the proxy's own vault traffic must never
// be routed back through itself (agents run with HTTPS_PROXY pointing at it).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tarnvale::vault {

inline constexpr std::chrono::milliseconds kGateTimeout{15'000};
inline constexpr std::size_t kGateHeaderCap = 65'536;
inline constexpr std::size_t kGateBodyCap = 1'048'576;
inline constexpr long kGateMaxRedirects = 100;

struct GateHttpReply {
  long status = 0;
  std::string body;
};

// GateTransportError: which step failed, so that the caller can word the detail.
struct GateTransportError {
  enum class Kind { Transport, BodyTooLarge, Read } kind;
  std::string text;  // the transport's or reader's error text (empty for BodyTooLarge)
};

// post_gate: POSTs `body` to `url` and returns the final status and the whole body.
// Transport: connection, TLS, deadline, header cap or redirect failures. BodyTooLarge: a
// byte arrived while kGateBodyCap bytes were already held. The deadline covers connecting,
// the TLS handshake, sending and reading the whole reply.
std::expected<GateHttpReply, GateTransportError> post_gate(
    const std::string& url, std::string_view body,
    std::chrono::milliseconds timeout = kGateTimeout);

}  // namespace tarnvale::vault
