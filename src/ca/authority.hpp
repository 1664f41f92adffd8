#pragma once
// The proxy's local certificate authority: a key and a self-signed CA certificate kept
// as two PEM files in the sidecar directory, and the leaves it mints for the hosts that
// agents connect to.
//
// Files (both written with CR LF line ends and 64-column base64 lines):
//   ca-cert.pem  the CA certificate, a CERTIFICATE block
//   ca-key.pem   the CA key, PKCS#8 in a PRIVATE KEY block, created owner-only (0600)

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/ossl.hpp"
#include "src/ca/certified_key.hpp"
#include "src/ca/leaf_cache.hpp"
#include "src/ca/params.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::ca {

// CertificateAuthority: loaded once per process and shared by every connection. All of it
// is immutable after loading except the leaf cache, which synchronises itself.
class CertificateAuthority {
 public:
  // CertificateAuthority: `issuer` is the certificate leaves are issued under (subject
  // and key identifier); `certificate` is what clients receive as the second certificate
  // of every chain, with `certificate_der` its bytes and `certificate_pem` its file text.
  CertificateAuthority(core::EvpPkeyPtr key, core::X509Ptr issuer, core::X509Ptr certificate,
                       core::Bytes certificate_der, std::string certificate_pem);

  EVP_PKEY* key() const noexcept { return key_.get(); }
  X509* issuer() const noexcept { return issuer_.get(); }
  X509* certificate() const noexcept { return certificate_.get(); }
  const core::Bytes& certificate_der() const noexcept { return certificate_der_; }
  // certificate_pem: the certificate's PEM text exactly as read from ca-cert.pem or as
  // generated; what the ca command prints.
  const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  LeafCache& cache() const noexcept { return cache_; }

 private:
  core::EvpPkeyPtr key_;
  core::X509Ptr issuer_;
  core::X509Ptr certificate_;
  core::Bytes certificate_der_;
  std::string certificate_pem_;
  mutable LeafCache cache_;
};

// load_or_create_ca: loads the CA from `dir` when both ca-cert.pem and ca-key.pem exist,
// otherwise creates a new one there (with `dir` and its parents), replacing the one file
// that may exist. `now` dates the rebuilt issuer or the new certificate.
// Fails with TR-5008 when existing files are unusable (nothing is written then), with
// TR-5007 when a new CA cannot be made or stored.
std::expected<std::shared_ptr<const CertificateAuthority>, common::ProxyError> load_or_create_ca(
    const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// LeafTime: the moment a leaf is asked for, on both clocks: the wall clock dates the
// certificate, the monotonic clock ages cache entries.
struct LeafTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;

  static LeafTime now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

// mint_leaf: a fresh leaf for `host` under `ca`, not cached. CPU-heavy (a key generation
// and a signature): run it on the blocking pool. Fails with TR-5007 and "leaf key: ",
// "leaf params: " (a host that is neither an IP literal nor ASCII) or "sign leaf: ".
std::expected<std::shared_ptr<const CertifiedKey>, common::ProxyError> mint_leaf(
    const CertificateAuthority& ca, std::string_view host,
    std::chrono::system_clock::time_point now);

// leaf_for_host: the cached leaf for `host` while it is younger than 23 hours, otherwise
// a freshly minted one, which then replaces it in the cache. Fails as mint_leaf does. May
// mint: run it on the blocking pool, never on an I/O thread.
std::expected<std::shared_ptr<const CertifiedKey>, common::ProxyError> leaf_for_host(
    const CertificateAuthority& ca, std::string_view host, LeafTime at = LeafTime::now());

}  // namespace tarnvale::ca
