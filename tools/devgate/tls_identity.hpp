#pragma once
// The gate's TLS identity: a small certificate authority of its own and one server
// certificate signed by it for the loopback names 127.0.0.1, ::1 and localhost. Clients
// trust the gate by trusting the CA certificate file (for example through SSL_CERT_FILE).
// The CA's private key exists only while the server certificate is signed and is never
// written anywhere, so the trusted CA can vouch for nothing but this one certificate.
// All keys are ECDSA P-256; certificates are signed with SHA-256.

#include <expected>
#include <string>

#include "libs/core/secret.hpp"

namespace tarnvale::devgate {

// The server certificate's names.
inline constexpr const char* kServerAltNames = "IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost";
inline constexpr int kCaValidityDays = 3650;
inline constexpr int kServerValidityDays = 825;

struct TlsIdentity {
  std::string ca_cert_pem;    // the CA certificate (PEM)
  std::string cert_pem;       // the server certificate followed by the CA certificate (PEM)
  core::SecretBytes key_pem;  // the server's private key (PKCS#8 PEM)
};

// make_tls_identity: a fresh CA and server certificate. Fails with OpenSSL's error text.
std::expected<TlsIdentity, std::string> make_tls_identity();

}  // namespace tarnvale::devgate
