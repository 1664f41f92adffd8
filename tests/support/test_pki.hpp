#pragma once
// A throw-away PKI on disk for tests that hand files to a server or a client: the test CA's
// certificate and a server leaf for localhost, 127.0.0.1 and ::1 with its key, as PEM.

#include <filesystem>

namespace tarnvale::testing {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM, for SSL_CERT_FILE or a client's trust store
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM
};

// make_test_pki: mints a new CA and leaf (TestCa) and writes the three files into `dir`.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace tarnvale::testing
