#pragma once
// The HTTP exchange of the vault gate: one POST over a new TLS connection, blocking, with
// one deadline for the whole exchange and caps on what the gate may send back.
//
//   request:  POST <gate url>, Content-Type: text/plain, body = base64 of Noise message 1
//   response: status 2xx, body = base64 of Noise message 2 (surrounding blanks tolerated)
//
// Every exchange opens its own TCP connection and closes it at the end; what lives longer
// is the TLS client context (GateTls): built once, with the trust anchors read once, it
// keeps the latest TLS session of each gate host so that the next connection to the same
// host resumes instead of verifying the gate's chain again. A gate that does not resume
// gets a full handshake with full verification, as every first connection does.
//
// Trust comes from the PEM bundle named by SSL_CERT_FILE when set, else the system bundle
// file and hashed directory; an edited bundle is read again (a new context, so no session
// made under the old trust is offered). Proxy settings of the environment are ignored: the
// proxy's own vault traffic must never be routed back through itself (agents run with
// HTTPS_PROXY pointing at it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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
  bool resumed = false;  // the last connection resumed an earlier TLS session
};

// GateTransportError: which step failed, so that the caller can word the detail.
struct GateTransportError {
  enum class Kind { Transport, BodyTooLarge, Read } kind;
  std::string text;  // the transport's or reader's error text (empty for BodyTooLarge)
};

struct GateTlsContext;

// GateTls: the TLS client side of every exchange of one gate client, shared by all threads.
// It holds one context at a time: built on first use from the current trust source, and
// replaced (sessions and all) when that source changes.
class GateTls {
 public:
  GateTls();
  ~GateTls();
  GateTls(const GateTls&) = delete;
  GateTls& operator=(const GateTls&) = delete;

  // current: the context for the trust source as it is now, or the reason none could be
  // made ("cannot create a certificate store", OpenSSL's context failure).
  std::expected<std::shared_ptr<GateTlsContext>, std::string> current();

  struct Handshakes {
    std::uint64_t full = 0;
    std::uint64_t resumed = 0;
  };
  // handshakes: the TLS handshakes completed with the current context, full and resumed.
  Handshakes handshakes();

 private:
  std::mutex mutex_;
  std::shared_ptr<GateTlsContext> context_;
};

// post_gate: POSTs `body` to `url` over a new connection made with `tls`, and returns the
// final status and the whole body. Transport: connection, TLS, deadline, header cap or
// redirect failures. BodyTooLarge: a byte arrived while kGateBodyCap bytes were already
// held. Read: the final response's head arrived but its body could not be read. The
// deadline covers resolving, connecting, the TLS handshake, sending and reading the whole
// reply, across every redirect.
std::expected<GateHttpReply, GateTransportError> post_gate(
    GateTls& tls, const std::string& url, std::string_view body,
    std::chrono::milliseconds timeout = kGateTimeout);

}  // namespace tarnvale::vault
