#include "tests/support/test_pki.hpp"

#include <stdexcept>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  auto result = run_process("/usr/bin/openssl", args);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

TestPki make_test_pki(const fs::path& dir, const std::string& san) {
  TestPki pki{dir / "test-ca.pem", dir / "server.pem", dir / "server.key"};
  fs::path ca_key = dir / "test-ca.key";
  fs::path csr = dir / "server.csr";
  fs::path ext = dir / "server.ext";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ca_key.string(), "-out", pki.ca_cert.string(), "-days", "3", "-subj",
           "/CN=tarnvale test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           pki.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  write_file(ext, "subjectAltName=" + san +
                      "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  openssl({"x509", "-req", "-in", csr.string(), "-CA", pki.ca_cert.string(), "-CAkey",
           ca_key.string(), "-CAcreateserial", "-out", pki.server_cert.string(), "-days", "2",
           "-extfile", ext.string()});
  return pki;
}

}  // namespace tarnvale::testing
