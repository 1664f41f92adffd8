#pragma once
// A throw-away PKI for tests: a CA and a server certificate for localhost, 127.0.0.1 and
// ::1, made with the openssl command-line tool in a given directory.

#include <filesystem>
#include <string>

namespace tarnvale::testing {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM, for SSL_CERT_FILE or a client's trust store
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM
};

// make_test_pki: writes the files into `dir`. `san` is the server certificate's
// subjectAltName extension value.
TestPki make_test_pki(const std::filesystem::path& dir,
                      const std::string& san = "DNS:localhost,IP:127.0.0.1,IP:::1");

}  // namespace tarnvale::testing
