#pragma once
// TestCa: the tests' one certificate authority, minted in-process: a root, or an
// intermediate under another TestCa, issuing server leaves on the spot.

#include <chrono>
#include <string>
#include <vector>

#include "libs/core/ossl.hpp"

namespace tarnvale::testing {

using namespace std::chrono_literals;

// TestCa: a CA that issues server leaves: a root, or an intermediate under another TestCa.
// Keys are P-256 unless the parameters ask for RSA. Weak choices (SHA-1, RSA-1024, a leaf that
// signs itself) are there so tests can check that the proxy refuses them.
class TestCa {
 public:
  struct CaParams {
    int rsa_bits = 0;               // 0: P-256
    std::string digest = "SHA256";  // the issuer's signature over this CA's certificate
  };
  explicit TestCa(const std::string& name);
  // An intermediate CA certified by `issuer`; leaves it issues are served with it.
  TestCa(const std::string& name, const TestCa& issuer, const CaParams& params);

  struct LeafParams {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::chrono::seconds not_before = -1h;  // relative to now
    std::chrono::seconds not_after = 24h;
    std::string extended_key_usage = "serverAuth";  // OpenSSL config form; empty: none
    bool self_signed = false;       // signed with its own key, issuer = subject; the CA is unused
    std::string digest = "SHA256";  // of the signature over the leaf
    int rsa_bits = 0;               // the leaf's key; 0: P-256
  };
  struct Leaf {
    core::X509Ptr certificate;
    core::EvpPkeyPtr key;
  };
  Leaf issue(const LeafParams& params) const;
  std::string certificate_pem() const;
  X509* certificate() const { return certificate_.get(); }
  // chain: the certificates a server sends after a leaf of this CA (the intermediates up
  // to, not including, the root).
  const std::vector<core::X509Ptr>& chain() const { return chain_; }

 private:
  core::EvpPkeyPtr key_;
  core::X509Ptr certificate_;
  std::vector<core::X509Ptr> chain_;
};

// pem_of: the PEM text of `certificate`; of `key` (unencrypted PKCS#8).
std::string pem_of(X509* certificate);
std::string pem_of(EVP_PKEY* key);

}  // namespace tarnvale::testing
