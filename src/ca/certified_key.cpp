#include "src/ca/certified_key.hpp"

#include "src/ca/ossl_util.hpp"

namespace tarnvale::ca {

CertifiedKey::CertifiedKey(core::X509Ptr leaf, core::EvpPkeyPtr key, core::X509Ptr ca_certificate)
    : leaf_(std::move(leaf)), key_(std::move(key)), ca_certificate_(std::move(ca_certificate)) {}

core::Bytes CertifiedKey::leaf_der() const {
  int size = i2d_X509(leaf_.get(), nullptr);
  if (size <= 0) return {};
  core::Bytes der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(leaf_.get(), &out);
  return der;
}

std::expected<void, std::string> CertifiedKey::install_on(SSL* ssl) const {
  clear_openssl_errors();
  // Each call takes its own reference; the SSL object releases them when it is freed.
  if (SSL_use_certificate(ssl, leaf_.get()) != 1 || SSL_use_PrivateKey(ssl, key_.get()) != 1 ||
      SSL_add1_chain_cert(ssl, ca_certificate_.get()) != 1) {
    return std::unexpected(take_openssl_error("cannot install the leaf certificate"));
  }
  return {};
}

}  // namespace tarnvale::ca
