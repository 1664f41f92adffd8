/*
 * Builds the paths first, mints the CA and leaf in memory, and creates the directory just before
 * the writes; the CA's own key is dropped on return, so no further leaf can be issued.
 */
#include "tests/support/test_pki.hpp"

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace tarnvale::testing {
namespace fs = std::filesystem;

TestPki make_test_pki(const fs::path& dir) {
  TestPki pki{dir / "test-ca.pem", dir / "server.pem", dir / "server.key"};
  TestCa ca("tarnvale test CA");
  auto leaf = ca.issue({.dns = {"localhost"}, .ips = {"127.0.0.1", "::1"}});
  fs::create_directories(dir);
  write_file(pki.ca_cert, ca.certificate_pem());
  write_file(pki.server_cert, pem_of(leaf.certificate.get()));
  write_file(pki.server_key, pem_of(leaf.key.get()), 0600);
  return pki;
}

}  // namespace tarnvale::testing
