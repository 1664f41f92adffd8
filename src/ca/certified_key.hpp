#pragma once
// CertifiedKey: a minted leaf ready for a TLS server: the leaf certificate, its private
// key and the CA certificate that follows it in the chain, as OpenSSL handles. One
// CertifiedKey serves any number of connections at once: it is immutable, and installing
// it on a connection only adds references (nothing is parsed or copied per connection).

#include <expected>
#include <string>

#include <openssl/ssl.h>

#include "libs/core/bytes.hpp"
#include "libs/core/ossl.hpp"

namespace tarnvale::ca {

class CertifiedKey {
 public:
  // CertifiedKey: takes ownership of one reference to each handle.
  CertifiedKey(core::X509Ptr leaf, core::EvpPkeyPtr key, core::X509Ptr ca_certificate);

  // The handles stay owned by this object; callers that keep one beyond its life take
  // their own reference (X509_up_ref / EVP_PKEY_up_ref), as the SSL functions below do.
  X509* leaf() const noexcept { return leaf_.get(); }
  EVP_PKEY* key() const noexcept { return key_.get(); }
  X509* ca_certificate() const noexcept { return ca_certificate_.get(); }

  // leaf_der: the DER bytes of the leaf certificate (the first certificate of the chain).
  core::Bytes leaf_der() const;

  // install_on: sets the leaf, its key and the chain [leaf, CA certificate] on `ssl` for
  // the handshake of one connection. Fails with OpenSSL's error text.
  std::expected<void, std::string> install_on(SSL* ssl) const;

 private:
  core::X509Ptr leaf_;
  core::EvpPkeyPtr key_;
  core::X509Ptr ca_certificate_;
};

}  // namespace tarnvale::ca
